"""The framework's tool contract: the base class every tool derives from and
the record a tool call returns.

This is a small stand-in for the framework's own module, holding just what a
tool relies on and what a framework loop needs to offer a tool to a model.
"""

from __future__ import annotations

import abc
from dataclasses import dataclass, field
from typing import Any, Dict, Optional

__all__ = ["Tool", "ToolResult"]


@dataclass
class ToolResult:
    """What a tool call hands back to the framework.

    A record built without ``success`` stands for a successful call.
    """

    content: str
    success: bool = True
    error: Optional[str] = None
    data: Dict[str, Any] = field(default_factory=dict)


class Tool(abc.ABC):
    """A function a language model can call.

    Subclasses provide the name the model calls, a description telling the
    model when to call it, a JSON-Schema object for its arguments, and
    ``execute``, which runs a call and returns a :class:`ToolResult`.
    """

    @property
    @abc.abstractmethod
    def name(self) -> str:
        """The function name the model calls."""

    @property
    @abc.abstractmethod
    def description(self) -> str:
        """When and why the model should call this tool."""

    @property
    @abc.abstractmethod
    def parameters(self) -> Dict[str, Any]:
        """JSON-Schema object describing the arguments of ``execute``."""

    @abc.abstractmethod
    def execute(self, **kwargs: Any) -> ToolResult:
        """Run one call with the model's arguments."""

    def function_schema(self) -> Dict[str, Any]:
        """The function-calling description offered to a model."""
        return {
            "name": self.name,
            "description": self.description,
            "parameters": self.parameters,
        }

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.name!r}>"
