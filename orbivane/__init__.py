"""Orbivane: an agent framework's tools, as shipped with the web-search tool."""
