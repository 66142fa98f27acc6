"""Services behind the HTTP routes: the registry of loaded containers (`readerhub`)."""
