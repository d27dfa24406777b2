"""Setting flags for one run, shared by orbivane-search and orbivane-search-mcp.

The tool reads its settings from the environment at every call of
`execute`, so a flag does nothing but put its value into the variable the
tool reads, for this process: a flag wins over the variable, and the tool
alone decides whether a value is readable (an unreadable one comes back as
the failure record naming the setting, as it would from the environment).

    add_setting_flags(parser)        declares the flags, each with its variable
    apply_setting_flags(parser, ns)  sets the variables for the flags given,
                                     and the package setting auto where none is set
"""

from __future__ import annotations

import argparse
import os
import re
from typing import Iterable, List, NamedTuple, Tuple

PROXY_VARIABLE = "ORBIVANE_SEARCH_PROXY"
PACKAGE_VARIABLE = "ORBIVANE_SEARCH_PACKAGE"
# The programs' package setting where none is given: ddgs where it imports,
# else duckduckgo_search. The tool's own default stays duckduckgo_search;
# the programs choose for themselves, since whoever installed ".[ddgs]"
# and starts one of them expects its searches to go through ddgs.
PROGRAM_PACKAGE = "auto"
# What the tool strips from around every setting's value (ASCII blanks
# only, not all that str.strip() takes); a value of blanks counts as unset.
BLANKS = " \t\n\r\v\f"


class SettingFlag(NamedTuple):
    flag: str
    variable: str
    metavar: str
    meaning: str


SETTING_FLAGS: List[SettingFlag] = [
    SettingFlag("--package", PACKAGE_VARIABLE, "NAME",
                "search client: duckduckgo_search, ddgs, auto (the default here) or instant_answer"),
    SettingFlag("--region", "ORBIVANE_SEARCH_REGION", "CODE", "region of the results, such as us-en or wt-wt"),
    SettingFlag("--safesearch", "ORBIVANE_SEARCH_SAFESEARCH", "LEVEL", "on, moderate or off"),
    SettingFlag("--timelimit", "ORBIVANE_SEARCH_TIMELIMIT", "PERIOD", "only results of the last d, w, m or y"),
    SettingFlag("--backend", "ORBIVANE_SEARCH_BACKEND", "ENGINES", "auto, or the client's engine names, comma-separated"),
    SettingFlag("--proxy", PROXY_VARIABLE, "URL",
                "proxy URL, without credentials (a user:password@ proxy only through the environment)"),
    SettingFlag("--timeout", "ORBIVANE_SEARCH_TIMEOUT", "SECONDS", "timeout of each request"),
    SettingFlag("--deadline", "ORBIVANE_SEARCH_DEADLINE", "SECONDS", "bound on the whole search, retries included"),
    SettingFlag("--retries", "ORBIVANE_SEARCH_RETRIES", "COUNT", "more tries after a rate limit or a timeout"),
    SettingFlag("--backoff", "ORBIVANE_SEARCH_BACKOFF", "SECONDS", "wait before the first retry, doubled for each"),
    SettingFlag("--min-interval", "ORBIVANE_SEARCH_MIN_INTERVAL", "SECONDS", "least time between the starts of searches"),
    SettingFlag("--cache-ttl", "ORBIVANE_SEARCH_CACHE_TTL", "SECONDS", "answer a repeated search from memory this long"),
    SettingFlag("--instant-answer-host", "ORBIVANE_INSTANT_ANSWER_HOST", "HOST[:PORT]",
                "host of the Instant Answer API"),
]


def _dest(flag: SettingFlag) -> str:
    return "setting_" + flag.flag[2:].replace("-", "_")


def add_setting_flags(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        "settings for this run",
        "Each flag sets the environment variable its help names, for this run only,\n"
        "and wins over that variable's value in the environment.")
    for flag in SETTING_FLAGS:
        group.add_argument(flag.flag, dest=_dest(flag), metavar=flag.metavar,
                           help=f"{flag.meaning}; sets {flag.variable}")


# The user part of a URL as a message may hold it: all from the scheme's
# "://" up to the last "@" before a blank.
_USER_PART = re.compile(r"://\S*@")
HIDDEN_USER_PART = "://***@"


def has_credentials(url: str) -> bool:
    """Whether a URL may carry a user part: any "@" after its scheme counts,
    since a password may hold the "/", "?" or "#" that would otherwise end
    the authority. Without a scheme, any "@" at all."""
    return "@" in url.split("://", 1)[-1]


def _user_parts(argument: str) -> List[Tuple[str, str]]:
    """(what may show of the argument's user part, what it is shown as): from
    the scheme's "://" to the last "@"; without a scheme, all before the last
    "@" (as has_credentials() takes it) of the argument, of a flag's value
    after its "=", or of a value joined to a short flag, each of which a
    usage error may quote."""
    start, end = argument.find("://"), argument.rfind("@")
    if end < 0:
        return []
    if 0 <= start < end:
        return [(argument[start:end + 1], HIDDEN_USER_PART)]
    # The value alone first, so that the flag before it stays readable.
    values = []
    if argument.startswith("-"):
        values.append(argument.partition("=")[2])
        if not argument.startswith("--"):
            values.append(argument[2:])
    values.append(argument)
    return [(value[:value.rfind("@") + 1], "***@") for value in values if "@" in value]


def hide_credentials(message: str, arguments: Iterable[str] = ()) -> str:
    """`message` with the user part of every URL hidden: of each argument
    given that holds one (any "@" after the scheme, or any "@" at all without
    one), as written or as repr() shows it, since a password may hold blanks;
    and of any other URL in it."""
    for argument in arguments:
        for user_part, hidden in _user_parts(argument):
            for shown in (user_part, repr(user_part)[1:-1]):
                message = message.replace(shown, hidden)
    return _USER_PART.sub(HIDDEN_USER_PART, message)


def apply_setting_flags(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Sets the variable of every flag given, then the package setting to
    auto where neither a flag nor the environment gives one, before the
    program's first call. A proxy with credentials is refused (exit status
    2) without echoing it: arguments show in `ps` and in a client's
    configuration, the environment does not."""
    for flag in SETTING_FLAGS:
        value = getattr(args, _dest(flag))
        if value is None:
            continue
        if flag.variable == PROXY_VARIABLE and has_credentials(value):
            parser.error(f"--proxy takes a URL without credentials: set {PROXY_VARIABLE} "
                         "in the environment for a proxy with a user and password")
        os.environ[flag.variable] = value
    if not os.environ.get(PACKAGE_VARIABLE, "").strip(BLANKS):
        os.environ[PACKAGE_VARIABLE] = PROGRAM_PACKAGE
