"""Version 1 of the HTTP interface: the request dependencies of its routes (`dependencies`)."""
