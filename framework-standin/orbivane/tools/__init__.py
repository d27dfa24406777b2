"""Tools an Orbivane agent can hand to a language model."""
