"""The HTTP service layer: what an HTTP application's routes use to serve loaded containers.

- `klvrkit.server.services.readerhub`: `CubeService`, the registry of loaded containers by
  generated identifier, and its process-wide instance `readerhub_instance`.
- `klvrkit.server.api.v1.dependencies`: the FastAPI request dependencies `verify_api_key`,
  `get_file_id_or_404`, `validate_pixel_coords` and `rate_limit_dependency`, with the
  sliding-window `RateLimiter` and `get_client_ip`.
- `klvrkit.server.config`: `config`, the API keys and rate-limit settings read from the
  environment.

Nothing here is imported with `klvrkit`; FastAPI is needed only by the dependencies module.
"""
