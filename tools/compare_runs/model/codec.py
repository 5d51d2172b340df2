"""The JSON codec of the model: every value to plain JSON data and back, checking every value's
type on the way back so that a damaged file ends in one error line naming where it is damaged."""

import dataclasses
import enum
import functools
import math
import types
import typing

from .. import ToolError


def _json_name(f):
    return f.metadata.get("json", f.name)


@functools.lru_cache(maxsize=None)
def _hints(cls):
    return typing.get_type_hints(cls)


def to_json(value):
    """Plain JSON data of a model value; a non-finite float becomes null (JSON has no NaN)."""
    if dataclasses.is_dataclass(value):
        return {_json_name(f): to_json(getattr(value, f.name)) for f in dataclasses.fields(value)
                if not f.metadata.get("transient")}
    if isinstance(value, dict):
        return {(k.value if isinstance(k, enum.Enum) else str(k)): to_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    if isinstance(value, enum.Enum):
        return value.value
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


MAX_NUMBER = 2**63  # no count, size, time or date a run records comes near it


def _shown(value):
    text = repr(value)
    return text if len(text) <= 30 else f"{text[:12]}…({len(text)} characters)"


def _type_name(kind):
    return getattr(kind, "__name__", str(kind))


def from_json(kind, value, where):
    """A value of type `kind` from JSON data; ToolError naming `where` when it is not one."""
    if kind is float or kind is int:  # the leaves first: a store's read is mostly numbers
        return _number(kind, value, where)
    if kind is str or kind is bool:
        if not isinstance(value, kind):
            raise ToolError(f"{where}: expected {'text' if kind is str else 'true or false'}, got {value!r:.60}")
        return value
    if kind is typing.Any:
        return value
    shape, args = _shape(kind)
    if shape == "union":
        return _union(args, value, where)
    if shape == "object":
        return _object(kind, value, where)
    if shape == "sequence":
        return _sequence(typing.get_origin(kind), args, value, where)
    if shape == "dict":
        if not isinstance(value, dict):
            raise ToolError(f"{where}: expected an object, got {value!r:.60}")
        return {k: from_json(args[1], v, f"{where}.{k}") for k, v in value.items()}
    if shape == "enum":
        try:
            return kind(value)
        except ValueError:
            raise ToolError(f"{where}: expected one of {', '.join(repr(v.value) for v in kind)}, got {value!r:.60}") \
                from None
    raise TypeError(f"no JSON reading for {kind}")  # a fault of the model, not of the file


@functools.lru_cache(maxsize=None)
def _shape(kind):
    """What kind of reading a type needs, and its arguments: worked out once a type."""
    origin = typing.get_origin(kind)
    if origin in (typing.Union, types.UnionType):
        return "union", typing.get_args(kind)
    if dataclasses.is_dataclass(kind):
        return "object", ()
    if origin in (list, tuple):
        return "sequence", typing.get_args(kind)
    if origin is dict:
        return "dict", typing.get_args(kind)
    if isinstance(kind, type) and issubclass(kind, enum.Enum):
        return "enum", ()
    return "none", ()


def _union(args, value, where):
    if value is None and type(None) in args:
        return None
    options = [a for a in args if a is not type(None)]
    if len(options) == 1:
        return from_json(options[0], value, where)
    for option in options:  # the first that fits
        try:
            return from_json(option, value, where)
        except ToolError:
            continue
    raise ToolError(f"{where}: expected one of {', '.join(map(_type_name, options))}, got {value!r:.60}")


@functools.lru_cache(maxsize=None)
def _fields(kind):
    """A dataclass's fields as its JSON has them: (name, JSON name, type, required), the transient left out."""
    hints = _hints(kind)
    return tuple((f.name, _json_name(f), hints[f.name],
                  f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING)
                 for f in dataclasses.fields(kind) if not f.metadata.get("transient"))


def _object(kind, value, where):
    if not isinstance(value, dict):
        raise ToolError(f"{where}: expected an object, got {value!r:.60}")
    found = {}
    for name, key, hint, required in _fields(kind):
        if key not in value:
            if required:
                raise ToolError(f"{where}: no {key}")
            continue
        found[name] = from_json(hint, value[key], f"{where}.{key}")
    return kind(**found)


def _sequence(origin, args, value, where):
    if not isinstance(value, list):
        raise ToolError(f"{where}: expected a list, got {value!r:.60}")
    if origin is tuple and args and args[-1] is not Ellipsis:
        if len(value) != len(args):
            raise ToolError(f"{where}: expected {len(args)} values, got {len(value)}")
        return tuple(from_json(a, v, f"{where}[{i}]") for i, (a, v) in enumerate(zip(args, value)))
    items = [from_json(args[0] if args else typing.Any, v, f"{where}[{i}]") for i, v in enumerate(value)]
    return tuple(items) if origin is tuple else items


def _number(kind, value, where):
    """A float (null: written from a non-finite one) or a whole number, within MAX_NUMBER."""
    if kind is float and value is None:
        return math.nan
    if isinstance(value, bool) or not isinstance(value, (int, float) if kind is float else int):
        raise ToolError(f"{where}: expected {'a number' if kind is float else 'a whole number'}, got {value!r:.60}")
    if abs(value) > MAX_NUMBER:
        raise ToolError(f"{where}: {_shown(value)} is out of range")
    return float(value) if kind is float else value
