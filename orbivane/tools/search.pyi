"""
Internet Search Tool — DuckDuckGo-based web search.

No API key needed. Rate-limited to be respectful.
"""

from typing import Any, Dict

from orbivane.tools.base import Tool, ToolResult

class WebSearchTool(Tool):
    """Search the internet using DuckDuckGo."""

    @property
    def name(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def parameters(self) -> Dict[str, Any]: ...
    def execute(self, query: str = "", max_results: int = 5, **kwargs: Any) -> ToolResult: ...
    def _fallback_search(self, query: str, max_results: int) -> ToolResult:
        """Fallback search without duckduckgo-search library."""
