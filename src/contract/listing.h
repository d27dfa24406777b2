// The Python equivalent of the module, as a reader would write it, and the
// lines of it that traceback entries carry. The module has no Python
// source; an entry's line number points into this listing, which is how a
// reader finds the statement that failed. HOST is the Instant Answer host
// (api.duckduckgo.com unless ORBIVANE_INSTANT_ANSWER_HOST names another).
// Where the module differs from the listing on purpose, the body's own
// header says so.
//
//    1  """
//    2  Internet Search Tool — DuckDuckGo-based web search.
//    3
//    4  No API key needed. Rate-limited to be respectful.
//    5  """
//    6
//    7  from typing import Dict, Any
//    8
//    9  from orbivane.tools.base import Tool, ToolResult
//   10
//   11
//   12  class WebSearchTool(Tool):
//   13      """Search the internet using DuckDuckGo."""
//   14
//   15      @property
//   16      def name(self) -> str:
//   17          return "web_search"
//   18
//   19      @property
//   20      def description(self) -> str:
//   21          return "Search the internet for current information. Use when the user asks ..."
//   22
//   23      @property
//   24      def parameters(self) -> "Dict[str, Any]":
//   25          return {
//   26              "type": "object",
//   27              "properties": {
//   28                  "query": {"type": "string", "description": "The search query"},
//   29                  "max_results": {"type": "integer",
//   30                                  "description": "Maximum number of results (default 5)", "default": 5},
//   31              },
//   32              "required": ["query"],
//   33          }
//   34
//   35      def execute(self, query: str = "", max_results: int = 5, **kwargs) -> "ToolResult":
//   36          if not query:
//   37              return ToolResult(content="", success=False, error="No query provided")
//   38          try:
//   39              from duckduckgo_search import DDGS
//   40          except ImportError:
//   41              return self._fallback_search(query, max_results)
//   42          try:
//   43              with DDGS() as ddgs:
//   44                  results = list(ddgs.text(query, max_results=max_results))
//   45                  if not results:
//   46                      return ToolResult(content="No results found.", data={"results": []})
//   47                  text_parts = [f"{i}. {r.get('title', '')}\n   {r.get('body', '')}\n"
//   48                                f"   URL: {r.get('href', '')}" for i, r in enumerate(results, 1)]
//   49                  return ToolResult(content="\n\n".join(text_parts), data={"results": results})
//   50          except Exception as e:
//   51              return ToolResult(content="", success=False, error=str(e))
//   52
//   53      def _fallback_search(self, query: str, max_results: int) -> "ToolResult":
//   54          """Fallback search without duckduckgo-search library."""
//   55          import urllib.request, urllib.parse, json
//   56          try:
//   57              url = f"https://{HOST}/?q={urllib.parse.quote(query)}&format=json&no_redirect=1"
//   58              req = urllib.request.Request(url, headers={"User-Agent": "Orbivane/0.9"})
//   59              resp = urllib.request.urlopen(req, timeout=10)
//   60              data = json.loads(resp.read().decode())
//   61              results = []
//   62              if data.get("Abstract"):
//   63                  results.append(f"1. {data['Heading']}\n   {data['Abstract']}\n"
//   64                                 f"   URL: {data.get('AbstractURL', '')}")
//   65              for i, topic in enumerate(data.get("RelatedTopics", [])[:max_results], len(results) + 1):
//   66                  if isinstance(topic, dict) and "Text" in topic:
//   67                      results.append(f"{i}. {topic['Text']}\n   URL: {topic.get('FirstURL', '')}")
//   68              if results:
//   69                  return ToolResult(content="\n\n".join(results))
//   70              return ToolResult(content=f"Search results for: {query} (install duckduckgo-search for better results)")
//   71          except Exception as e:
//   72              return ToolResult(content="", success=False, error=str(e))
#pragma once

namespace orbivane {

enum Line : int {
  kLineInit = 1,              // the module as a whole: a failed initialisation
  kLineName = 16,             // def name(self)
  kLineDescription = 20,      // def description(self)
  kLineParameters = 24,       // def parameters(self)
  kLineExecute = 35,          // def execute(self, query="", max_results=5, **kwargs)
  kLineNoQuery = 37,          // return ToolResult(... error="No query provided")
  kLineImportDDGS = 39,       // from duckduckgo_search import DDGS
  kLineHandOver = 41,         // return self._fallback_search(query, max_results)
  kLineLibrarySearch = 43,    // with DDGS() as ddgs: ...
  kLineSearchFailure = 51,    // return ToolResult(content="", success=False, error=str(e)), in execute
  kLineFallbackSearch = 53,   // def _fallback_search(self, query, max_results)
  kLineFallbackImports = 55,  // import urllib.request, urllib.parse, json
  kLineInstantAnswer = 57,    // url = ... and everything to the results, in _fallback_search
  kLineFallbackFailure = 72,  // return ToolResult(content="", success=False, error=str(e)), in _fallback_search
};

}  // namespace orbivane
