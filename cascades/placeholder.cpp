// Replaced by the generated cascade chunk sources.
