"""What the model may ask for in a call (ORBIVANE_SEARCH_MODEL_OPTIONS): the
setting, the schema it adds to, the values a call takes and refuses, which
value wins over the deployer's setting, news, and the cache; and, unset,
nothing of it."""

import sys
import types

import pytest

from orbivane.tools.base import ToolResult
from orbivane.tools.search import WebSearchTool

from fake_ddgs import fake_ddgs  # noqa: F401
from settings_support import FallbackRecorder, configure, fake_new_ddgs, unique  # noqa: F401

ALL = "timelimit,region,source"
HIT = {"title": "T", "body": "B", "href": "H"}
HIT_RESULT = ToolResult(content="1. T\n   B\n   URL: H", data={"results": [HIT]})

TIMELIMIT = {
    "type": "string",
    "enum": ["d", "w", "m", "y"],
    "description": "Only results from the past day (d), week (w), month (m) or year (y); leave out for any time",
}
REGION = {
    "type": "string",
    "pattern": "^[a-z]{2}-[a-z]{2}$",
    "description": "Region of the results, a code such as us-en, uk-en, de-de or fr-fr; wt-wt for no region",
}
SOURCE = {
    "type": "string",
    "enum": ["web", "news"],
    "default": "web",
    "description": "web for web pages, news for news articles with their date and source",
}
PLAIN_SCHEMA = {
    "type": "object",
    "properties": {
        "query": {"type": "string", "description": "The search query"},
        "max_results": {"type": "integer", "description": "Maximum number of results (default 5)", "default": 5},
    },
    "required": ["query"],
}


def unreadable(value):
    return ToolResult(
        content="", success=False,
        error="ORBIVANE_SEARCH_MODEL_OPTIONS must be option names from timelimit, region, source, separated by "
        f"commas, not '{value}'",
    )


def refused(text):
    return ToolResult(content="", success=False, error=text)


def as_items(mapping):
    """A schema (or part) with its key order made visible, at every depth."""
    if isinstance(mapping, dict):
        return [(key, as_items(value)) for key, value in mapping.items()]
    if isinstance(mapping, list):
        return [as_items(value) for value in mapping]
    return mapping


class Key(str):
    """A keyword name that records every comparison made with it."""

    compared = []
    __hash__ = str.__hash__

    def __eq__(self, other):
        Key.compared.append(str(other))
        return str.__eq__(self, other)


# --- the setting and the schema ---------------------------------------------

@pytest.mark.parametrize(
    "value, added",
    [
        ("timelimit", {"timelimit": TIMELIMIT}),
        ("region", {"region": REGION}),
        ("source", {"source": SOURCE}),
        # Always in this order, whatever the setting's; blanks and repeats do not count.
        (" source ,\ttimelimit , region,source ", {"timelimit": TIMELIMIT, "region": REGION, "source": SOURCE}),
        ("region,timelimit", {"timelimit": TIMELIMIT, "region": REGION}),
        ("", {}),
        ("  ", {}),
    ],
)
def test_schema_lists_the_offered_options_after_max_results(configure, value, added):
    configure(MODEL_OPTIONS=value)
    tool = WebSearchTool()
    expected = dict(PLAIN_SCHEMA, properties={**PLAIN_SCHEMA["properties"], **added})
    first = tool.parameters
    assert as_items(first) == as_items(expected)
    # A fresh copy at every read, at every depth.
    for entry in first["properties"].values():
        for part in entry.values():
            if isinstance(part, list):
                part.append("changed")
        entry["type"] = "changed"
    assert as_items(tool.parameters) == as_items(expected)


@pytest.mark.parametrize(
    "value", ["x", ",", "timelimit,", ",region", "timelimit,,region", "safesearch", "backend", "Timelimit",
              "timelimit;region", "time limit"],
)
def test_unreadable_setting_fails_every_call_and_leaves_the_schema_plain(configure, fake_ddgs, value):
    configure(MODEL_OPTIONS=value)
    tool = WebSearchTool()
    assert tool.execute("python") == unreadable(value)
    assert tool.execute("python", timelimit="w") == unreadable(value)
    assert fake_ddgs.log == []
    assert as_items(tool.parameters) == as_items(PLAIN_SCHEMA)


def test_unreadable_setting_shows_its_value_stripped(configure):
    configure(MODEL_OPTIONS="  region, images \n")
    assert WebSearchTool().execute("python") == unreadable("region, images")


# --- the values a call takes and refuses -------------------------------------

@pytest.mark.parametrize(
    "given, keywords",
    [
        pytest.param({}, {}, id="none given"),
        pytest.param({"timelimit": None, "region": None, "source": None}, {}, id="None is left out"),
        *[pytest.param({"timelimit": t}, {"timelimit": t}, id=f"timelimit {t}") for t in "dwmy"],
        pytest.param({"region": "de-de"}, {"region": "de-de"}, id="region"),
        pytest.param({"region": "wt-wt"}, {"region": "wt-wt"}, id="no region"),
        pytest.param({"source": "web"}, {}, id="web"),
        # The keywords go in the client's order, whatever the call's.
        pytest.param({"source": "web", "region": "fr-fr", "timelimit": "m"}, {"region": "fr-fr", "timelimit": "m"},
                     id="all, in the client's order"),
        # Keywords the setting does not offer are still dropped.
        pytest.param({"safesearch": "off", "backend": "bing", "page": 2}, {}, id="others dropped"),
    ],
)
def test_accepted_values_reach_text(configure, fake_ddgs, given, keywords):
    configure(MODEL_OPTIONS=ALL)
    fake_ddgs.text_result = [HIT]
    assert WebSearchTool().execute("python", 3, **given) == HIT_RESULT
    [(_, _, args, kwargs)] = fake_ddgs.entries("text")
    assert args == ("python",)
    assert list(kwargs.items()) == [("max_results", 3), *keywords.items()]


class Text(str):
    pass


@pytest.mark.parametrize(
    "given, error",
    [
        ({"timelimit": "week"}, "timelimit must be d, w, m or y, not 'week'"),
        ({"timelimit": ""}, "timelimit must be d, w, m or y, not ''"),
        ({"timelimit": "D"}, "timelimit must be d, w, m or y, not 'D'"),
        ({"timelimit": " d"}, "timelimit must be d, w, m or y, not ' d'"),
        ({"timelimit": "d\0"}, "timelimit must be d, w, m or y, not 'd\\x00'"),
        ({"timelimit": 7}, "timelimit must be d, w, m or y, not a value of type int"),
        ({"timelimit": Text("w")}, "timelimit must be d, w, m or y, not a value of type Text"),
        ({"region": "USA"}, "region must be a code such as us-en, not 'USA'"),
        ({"region": "US-EN"}, "region must be a code such as us-en, not 'US-EN'"),
        ({"region": "hk-tzh"}, "region must be a code such as us-en, not 'hk-tzh'"),
        ({"region": "üs-en"}, "region must be a code such as us-en, not 'üs-en'"),
        ({"region": "x" * 50}, "region must be a code such as us-en, not '" + "x" * 50 + "'"),
        ({"region": "y" * 51}, "region must be a code such as us-en, not '" + "y" * 50 + "'..."),
        ({"region": "'\n" * 40}, "region must be a code such as us-en, not " + repr("'\n" * 25) + "..."),
        ({"region": ["us-en"]}, "region must be a code such as us-en, not a value of type list"),
        ({"source": "images"}, "source must be web or news, not 'images'"),
        ({"source": "News"}, "source must be web or news, not 'News'"),
        ({"source": b"news"}, "source must be web or news, not a value of type bytes"),
        ({"source": Text("news")}, "source must be web or news, not a value of type Text"),
        ({"source": True}, "source must be web or news, not a value of type bool"),
        # Checked in the order timelimit, region, source, whatever the call's.
        ({"source": "x", "region": "y", "timelimit": "z"}, "timelimit must be d, w, m or y, not 'z'"),
        ({"source": "x", "region": "y", "timelimit": "d"}, "region must be a code such as us-en, not 'y'"),
        ({"source": "x", "region": None}, "source must be web or news, not 'x'"),
    ],
)
def test_refused_values_are_failure_records_before_any_import(monkeypatch, configure, given, error):
    imported = []

    class Watch:
        def find_spec(self, name, path=None, target=None):
            imported.append(name)

    monkeypatch.delitem(sys.modules, "duckduckgo_search", raising=False)
    monkeypatch.setattr(sys, "meta_path", [Watch(), *sys.meta_path])
    configure(MODEL_OPTIONS=ALL)
    tool = FallbackRecorder()
    assert tool.execute("python", **given) == refused(error)
    assert (imported, tool.fallback_calls) == ([], [])


def test_refusal_comes_after_the_query_check_and_the_settings(configure, fake_ddgs):
    configure(MODEL_OPTIONS=ALL)
    tool = WebSearchTool()
    assert tool.execute("", timelimit="week") == refused("No query provided")
    configure(TIMELIMIT="week")
    assert tool.execute("python", timelimit="week").error == (
        "ORBIVANE_SEARCH_TIMELIMIT must be one of d, w, m, y, not 'week'"
    )


def test_refusal_runs_no_host_code_of_the_value(configure, fake_ddgs):
    class Loud(str):
        def __repr__(self):
            raise AssertionError("repr ran")

        def __str__(self):
            raise AssertionError("str ran")

    class Meta(type):
        def __getattribute__(cls, name):
            raise AssertionError(f"type attribute {name} read")

    class Odd(metaclass=Meta):
        pass

    configure(MODEL_OPTIONS=ALL)
    tool = WebSearchTool()
    assert tool.execute("q", source=Loud("news")).error == "source must be web or news, not a value of type Loud"
    assert tool.execute("q", region=Odd()).error == "region must be a code such as us-en, not a value of type Odd"


@pytest.mark.parametrize("value", [None, "", "  "], ids=["unset", "empty", "blank"])
def test_without_the_setting_the_keywords_are_dropped_unseen(monkeypatch, configure, fake_ddgs, value):
    if value is None:
        monkeypatch.delenv("ORBIVANE_SEARCH_MODEL_OPTIONS", raising=False)
    else:
        configure(MODEL_OPTIONS=value)
    fake_ddgs.text_result = [HIT]
    Key.compared = []
    tool = WebSearchTool()
    result = tool.execute("python", 3, region="USA", source="news", **{Key("page"): 2, Key("timelimit"): "x"})
    assert result == HIT_RESULT
    assert fake_ddgs.entries("text")[0][2:] == (("python",), {"max_results": 3})
    assert fake_ddgs.entries("news") == []
    # The binder compares a keyword with the parameters' names and nothing else.
    assert set(Key.compared) <= {"self", "query", "max_results"}
    assert as_items(tool.parameters) == as_items(PLAIN_SCHEMA)


def test_offered_options_are_matched_as_the_binder_matches_names(configure, fake_ddgs):
    configure(MODEL_OPTIONS="region")
    Key.compared = []
    WebSearchTool().execute("python", **{Key("region"): "de-de", Key("timelimit"): "d"})
    assert fake_ddgs.entries("text")[0][3] == {"max_results": 5, "region": "de-de"}
    # Offered: compared with "region"; not offered: never with "timelimit".
    assert "region" in Key.compared and "timelimit" not in Key.compared


def test_a_third_positional_value_is_still_the_count_error(configure):
    configure(MODEL_OPTIONS=ALL)
    with pytest.raises(TypeError, match=r"execute\(\) takes at most 3 positional arguments \(4 given\)"):
        WebSearchTool().execute("python", 3, "w")


# --- the model's value and the deployer's setting ------------------------------

@pytest.mark.parametrize(
    "settings, given, keywords",
    [
        ({"TIMELIMIT": "d"}, {"timelimit": "w"}, {"timelimit": "w"}),
        ({"TIMELIMIT": "d"}, {"timelimit": None}, {"timelimit": "d"}),
        ({"TIMELIMIT": "d"}, {}, {"timelimit": "d"}),
        ({"REGION": "us-en"}, {"region": "de-de"}, {"region": "de-de"}),
        ({"REGION": "us-en"}, {"region": None}, {"region": "us-en"}),
        ({"REGION": "us-en", "SAFESEARCH": "off", "TIMELIMIT": "y", "BACKEND": "bing"}, {"timelimit": "d"},
         {"region": "us-en", "safesearch": "off", "timelimit": "d", "backend": "bing"}),
    ],
)
@pytest.mark.parametrize("package", ["duckduckgo_search", "ddgs"])
def test_the_models_value_wins_for_its_call(configure, fake_ddgs, fake_new_ddgs, package, settings, given, keywords):
    configure(MODEL_OPTIONS=ALL, PACKAGE=package, **settings)
    fake = fake_ddgs if package == "duckduckgo_search" else fake_new_ddgs
    tool = WebSearchTool()
    tool.execute("python", 3, **given)
    tool.execute("python", 3)
    first, second = fake.entries("text")
    assert list(first[3].items()) == [("max_results", 3), *keywords.items()]
    # The next call without it has the settings again (the rows list them in the client's order).
    assert list(second[3].items()) == [("max_results", 3), *((k.lower(), v) for k, v in settings.items())]


# --- news ---------------------------------------------------------------------

@pytest.mark.parametrize("package", ["duckduckgo_search", "ddgs"])
@pytest.mark.parametrize(
    "settings, given, keywords",
    [
        ({}, {}, {}),
        ({"BACKEND": "bing", "SAFESEARCH": "off"}, {}, {"safesearch": "off"}),  # never backend
        ({"REGION": "us-en", "TIMELIMIT": "m"}, {"timelimit": "w", "region": "de-de"},
         {"region": "de-de", "timelimit": "w"}),
    ],
)
def test_news_calls_the_clients_news(configure, fake_ddgs, fake_new_ddgs, package, settings, given, keywords):
    configure(MODEL_OPTIONS=ALL, PACKAGE=package, **settings)
    fake = fake_ddgs if package == "duckduckgo_search" else fake_new_ddgs
    item = {"date": "2024-05-01T10:00:00+00:00", "title": "T", "body": "B", "url": "U", "image": "I", "source": "S"}
    fake.news_result = iter([item])
    result = WebSearchTool().execute("python", 3, source="news", **given)
    assert result == ToolResult(content="1. T\n   2024-05-01T10:00:00+00:00, S: B\n   URL: U",
                                data={"results": [item]})
    assert [entry[0] for entry in fake.log if entry[0] in ("text", "news", "__exit__")] == ["news", "__exit__"]
    [(_, _, args, kwargs)] = fake.entries("news")
    assert args == ("python",)
    assert list(kwargs.items()) == [("max_results", 3), *keywords.items()]


@pytest.mark.parametrize(
    "item, entry",
    [
        ({"title": "T", "body": "B", "url": "U", "date": "D", "source": "S"}, "1. T\n   D, S: B\n   URL: U"),
        ({"title": "T", "body": "B", "url": "U", "date": "D"}, "1. T\n   D: B\n   URL: U"),
        ({"title": "T", "body": "B", "url": "U", "source": "S", "date": ""}, "1. T\n   S: B\n   URL: U"),
        ({"title": "T", "body": "B", "url": "U"}, "1. T\n   B\n   URL: U"),
        ({}, "1. \n   \n   URL: "),
        ({"date": "D"}, "1. \n   D: \n   URL: "),
        ({"title": None, "body": None, "url": None, "date": None, "source": None},
         "1. None\n   None, None: None\n   URL: None"),
        ({"title": 1, "body": 2.5, "url": b"u", "date": 2024, "source": ("s",)},
         "1. 1\n   2024, ('s',): 2.5\n   URL: b'u'"),
        ({"title": "Ünïcode", "body": "体", "url": "U", "date": "😀", "source": "S"}, "1. Ünïcode\n   😀, S: 体\n   URL: U"),
        # A hit's "href" is not a news item's link.
        ({"title": "T", "body": "B", "href": "H"}, "1. T\n   B\n   URL: "),
    ],
)
def test_news_entries(configure, fake_ddgs, item, entry):
    configure(MODEL_OPTIONS="source")
    fake_ddgs.news_result = [item, item]
    result = WebSearchTool().execute("python", source="news")
    assert result.content == entry + "\n\n" + entry.replace("1. ", "2. ", 1)
    assert result.data == {"results": [item, item]} and result.data["results"][0] is item


def test_news_reads_then_converts_in_order(configure, fake_ddgs):
    events = []

    class Value:
        def __init__(self, name):
            self.name = name

        def __format__(self, spec):
            events.append(("format", self.name))
            return self.name

    class Item:
        def get(self, key, default):
            events.append(("get", key, default))
            return Value(key)

    configure(MODEL_OPTIONS="source")
    fake_ddgs.news_result = [Item()]
    result = WebSearchTool().execute("python", source="news")
    assert result.content == "1. title\n   date, source: body\n   URL: url"
    reads = ["title", "body", "url", "date", "source"]
    assert events == [("get", key, "") for key in reads] + [("format", key) for key in
                                                            ["title", "date", "source", "body", "url"]]


def test_no_news_is_the_empty_result(configure, fake_ddgs):
    configure(MODEL_OPTIONS="source")
    assert WebSearchTool().execute("python", source="news") == ToolResult(
        content="No results found.", data={"results": []})


@pytest.mark.parametrize("swallowed", [False, True])
def test_news_failure_is_the_failure_record_and_exits_the_context(configure, fake_ddgs, swallowed):
    configure(MODEL_OPTIONS="source")
    fake_ddgs.news_error = RuntimeError("news down")
    fake_ddgs.exit_result = swallowed
    assert WebSearchTool().execute("python", source="news") == refused("news down")
    [exit_args] = fake_ddgs.exit_calls()
    assert exit_args[0] is RuntimeError


@pytest.mark.parametrize("how", ["instant_answer", "no package"])
def test_news_without_a_client_package_sends_nothing(monkeypatch, configure, how):
    if how == "instant_answer":
        configure(PACKAGE="instant_answer")
    else:
        monkeypatch.setitem(sys.modules, "duckduckgo_search", None)
    configure(MODEL_OPTIONS=ALL)
    tool = FallbackRecorder()
    assert tool.execute("python", source="news") == refused(
        "News needs the client package; the Instant Answer API has no news")
    assert tool.fallback_calls == []
    # A time limit or region of the model's is not the fallback's business.
    assert tool.execute("python", 4, timelimit="d", region="de-de") == ToolResult(content="fallback for python")
    assert [call[:2] for call in tool.fallback_calls] == [("python", 4)]


# --- the cache ------------------------------------------------------------------

@pytest.mark.parametrize(
    "settings, first, second, searches",
    [
        pytest.param({}, {}, {}, 1, id="same"),
        pytest.param({}, {}, {"source": "web"}, 1, id="web is the default"),
        pytest.param({}, {}, {"source": "news"}, 2, id="news and web"),
        pytest.param({}, {"timelimit": "w"}, {"timelimit": "d"}, 2, id="timelimit"),
        pytest.param({}, {}, {"timelimit": "d"}, 2, id="timelimit given"),
        pytest.param({}, {"region": "de-de"}, {"region": "fr-fr"}, 2, id="region"),
        pytest.param({"TIMELIMIT": "w"}, {}, {"timelimit": "w"}, 1, id="the setting's value given"),
        pytest.param({"TIMELIMIT": "w"}, {}, {"timelimit": "d"}, 2, id="another than the setting's"),
        pytest.param({}, {"source": "news"}, {"source": "news", "timelimit": None}, 1, id="news again"),
    ],
)
def test_cache_keys_on_the_options_as_used(configure, fake_ddgs, unique, settings, first, second, searches):
    configure(MODEL_OPTIONS=ALL, CACHE_TTL="60", **settings)
    fake_ddgs.text_result = [HIT]
    fake_ddgs.news_result = [{"title": "N", "body": "B", "url": "U", "date": "D", "source": "S"}]
    tool = WebSearchTool()
    assert tool.execute(unique, **first).success and tool.execute(unique, **second).success
    assert len(fake_ddgs.entries("text") + fake_ddgs.entries("news")) == searches


def test_cached_news_is_not_answered_for_web(configure, fake_ddgs, unique):
    configure(MODEL_OPTIONS="source", CACHE_TTL="60")
    fake_ddgs.text_result = [HIT]
    fake_ddgs.news_result = [{"title": "N", "body": "B", "url": "U"}]
    tool = WebSearchTool()
    assert tool.execute(unique, source="news").content == "1. N\n   B\n   URL: U"
    assert tool.execute(unique) == HIT_RESULT
    assert tool.execute(unique, source="news").content == "1. N\n   B\n   URL: U"
    assert (len(fake_ddgs.entries("news")), len(fake_ddgs.entries("text"))) == (1, 1)


def test_news_with_a_deadline_and_retries(configure, fake_ddgs):
    configure(MODEL_OPTIONS=ALL, DEADLINE="5", RETRIES="1", BACKOFF="0")
    fake_ddgs.news_result = [{"title": "N", "body": "B", "url": "U", "date": "D", "source": "S"}]
    result = WebSearchTool().execute("python", source="news", timelimit="d")
    assert result.content == "1. N\n   D, S: B\n   URL: U"
    assert fake_ddgs.entries("news")[0][3] == {"max_results": 5, "timelimit": "d"}
