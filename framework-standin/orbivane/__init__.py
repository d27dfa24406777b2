"""Orbivane: an agent framework (stand-in holding just its tool contract)."""
