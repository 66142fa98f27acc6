"""The service settings read from the environment: defaults, the key file and the key list, and
refusals that name the variable but never show a key."""

import pytest

from klvrkit.server.config import ServerConfig, load_config

SECRET = "s3cr3t-key-value"


def env(**values):
    return {f"KLVRKIT_{k}": v for k, v in values.items()}


@pytest.fixture
def key_file(tmp_path):
    path = tmp_path / "keys"
    path.write_text(f"# service keys\n\n  {SECRET}  \nsecond key\n#not-a-key\n", "utf-8")
    return str(path)


def test_defaults_admit_nobody_and_trust_no_proxy():
    cfg = load_config({})
    assert cfg.api_keys == ()
    assert (cfg.rate_limit_enabled, cfg.rate_limit_requests, cfg.rate_limit_window_seconds) == \
        (True, 100, 60)
    assert cfg.known_proxies == []


def test_keys_from_the_named_file(key_file):
    # blank lines and "#" lines are skipped, each line stripped
    assert load_config(env(API_KEYS_FILE=key_file)).api_keys == (SECRET, "second key")


@pytest.mark.parametrize("text, keys", [
    (f"{SECRET}\nsecond key\n", (SECRET, "second key")),
    (f"# service keys\n{SECRET}\n", (SECRET,)),
    (f"#{SECRET}\nsecond key\n", ("second key",)),
], ids=["key first", "comment first", "commented key first"])
def test_a_byte_order_mark_is_no_part_of_the_first_line(tmp_path, text, keys):
    path = tmp_path / "keys"
    path.write_text(text, "utf-8-sig")
    assert load_config(env(API_KEYS_FILE=str(path))).api_keys == keys


@pytest.mark.parametrize("values, field, expected", [
    (env(API_KEYS=f" {SECRET}, other ,,"), "api_keys", (SECRET, "other")),
    (env(API_KEYS=""), "api_keys", ()),
    (env(RATE_LIMIT_ENABLED="off"), "rate_limit_enabled", False),
    (env(RATE_LIMIT_ENABLED=" TRUE "), "rate_limit_enabled", True),
    (env(RATE_LIMIT_ENABLED="0"), "rate_limit_enabled", False),
    (env(RATE_LIMIT_REQUESTS="7"), "rate_limit_requests", 7),
    (env(RATE_LIMIT_WINDOW_SECONDS="1"), "rate_limit_window_seconds", 1),
    (env(KNOWN_PROXIES="10.0.0.1, 10.0.0.2"), "known_proxies", ["10.0.0.1", "10.0.0.2"]),
])
def test_values_from_the_environment(values, field, expected):
    assert getattr(load_config(values), field) == expected


@pytest.mark.parametrize("values, message", [
    (env(RATE_LIMIT_ENABLED="maybe"), "KLVRKIT_RATE_LIMIT_ENABLED must be one of .*'maybe'"),
    (env(RATE_LIMIT_REQUESTS="ten"), "KLVRKIT_RATE_LIMIT_REQUESTS must be a whole number, "
                                     "got 'ten'"),
    (env(RATE_LIMIT_REQUESTS="0"), "KLVRKIT_RATE_LIMIT_REQUESTS must be at least 1, got 0"),
    (env(RATE_LIMIT_WINDOW_SECONDS="-5"), "KLVRKIT_RATE_LIMIT_WINDOW_SECONDS must be at least 1"),
    (env(API_KEYS_FILE="/no/such/keys"), "KLVRKIT_API_KEYS_FILE: cannot read the key file "
                                         "'/no/such/keys'"),
    (env(API_KEYS_FILE="F", API_KEYS=SECRET), "set only one of KLVRKIT_API_KEYS_FILE and "
                                              "KLVRKIT_API_KEYS"),
])
def test_refusals_name_the_variable(values, message):
    with pytest.raises(ValueError, match=message) as info:
        load_config(values)
    assert SECRET not in str(info.value)


def test_a_key_file_that_is_not_utf8_is_refused_without_its_content(tmp_path):
    path = tmp_path / "keys"
    path.write_bytes(SECRET.encode() + b"\xff\xfe\n")
    with pytest.raises(ValueError, match="is not UTF-8 text") as info:
        load_config(env(API_KEYS_FILE=str(path)))
    assert SECRET not in str(info.value) and "\\xff" not in str(info.value)
    # a traceback must not show the decoder's error either: it quotes the bytes
    assert info.value.__suppress_context__ and info.value.__cause__ is None


@pytest.mark.parametrize("keys, shown", [((), "<0 keys>"), ((SECRET,), "<1 key>"),
                                         ((SECRET, "b"), "<2 keys>")])
def test_repr_never_shows_a_key(keys, shown):
    cfg = ServerConfig(api_keys=keys, known_proxies=["10.0.0.1"])
    for text in (repr(cfg), str(cfg), f"{cfg}"):
        assert SECRET not in text and f"api_keys={shown}" in text and "10.0.0.1" in text
