"""The toy contract language of the stand-in executor (README.md, "Toy contract language").

A contract is UTF-8 text: lines whose first non-blank character is "#" are comments; the
rest is one JSON object {"toy": 1, "init": [ops], "methods": {name: [ops] or
{"readonly": bool, "ops": [ops]}}}. A statement is a JSON array [op, operand, ...]; an
operand is an expression: a JSON literal, an array of expressions, or an object with one
operator key. Calldata of a call is the map {"method": name, "args": [...]}; a deploy's
calldata may carry "args" the same way.
"""

from __future__ import annotations

import hashlib
import json
import struct
import threading
import urllib.error
import urllib.request

from . import hostproto as hp
from .calldata import Address, CalldataError, decode, encode

# The slot where a deployed contract keeps its code: SHA3-256 of 32 zero bytes and the
# little-endian u32 1. Its value is a u32 little-endian length, the code, zero padding.
CODE_SLOT = hashlib.sha3_256(bytes(32) + struct.pack("<I", 1)).digest()

SUCCESS, USER_ERROR, VM_ERROR, INTERNAL_ERROR = 0, 1, 2, 3

POINTS = {"default": 0, "finalized": 1, "accepted": 2}


def slot_of(key: str) -> bytes:
    """The storage slot of a toy storage key."""
    return hashlib.sha3_256(b"toy.slot:" + key.encode("utf-8")).digest()


def slot_value(data: bytes) -> bytes:
    """A stored value: u32 little-endian length, the bytes, zero padding to 32-byte pages."""
    raw = struct.pack("<I", len(data)) + data
    return raw + bytes(-len(raw) % 32)


class ContractExit(Exception):
    def __init__(self, code: int, data):
        super().__init__(code, data)
        self.code = code
        self.data = data


class Cancelled(Exception):
    """The execution was deleted or reached its strict deadline."""


class ModuleUnavailable(Exception):
    pass


def parse_program(code: bytes) -> dict:
    try:
        text = code.decode("utf-8")
    except UnicodeDecodeError:
        raise ContractExit(VM_ERROR, "invalid contract: code is not UTF-8") from None
    body = "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))
    try:
        prog = json.loads(body)
    except ValueError as e:
        raise ContractExit(VM_ERROR, "invalid contract: %s" % e) from None
    if not isinstance(prog, dict) or prog.get("toy") != 1:
        raise ContractExit(VM_ERROR, "invalid contract: not a toy program")
    if not isinstance(prog.get("init", []), list) or not isinstance(prog.get("methods", {}), dict):
        raise ContractExit(VM_ERROR, "invalid contract: bad init or methods")
    return prog


def _method(prog: dict, name: str):
    m = prog.get("methods", {}).get(name)
    if m is None:
        return None, False
    if isinstance(m, list):
        return m, False
    if isinstance(m, dict) and isinstance(m.get("ops"), list):
        return m["ops"], bool(m.get("readonly"))
    raise ContractExit(VM_ERROR, "invalid contract: bad method %s" % name)


def schema_of(prog: dict) -> dict:
    methods = {}
    for name in sorted(prog.get("methods", {})):
        _, ro = _method(prog, name)
        methods[name] = {"readonly": ro}
    return {"ctor": {"ops": len(prog.get("init", []))}, "methods": methods}


def show(v) -> str:
    if isinstance(v, str):
        return v
    if isinstance(v, (Address, bytes, bytearray)):
        return "0x" + bytes(v).hex()
    return json.dumps(_jsonable(v), ensure_ascii=False, separators=(",", ":"))


def _jsonable(v):
    if isinstance(v, (Address, bytes, bytearray)):
        return "0x" + bytes(v).hex()
    if isinstance(v, list):
        return [_jsonable(x) for x in v]
    if isinstance(v, dict):
        return {k: _jsonable(x) for k, x in v.items()}
    return v


def _u256hex(v: int) -> str:
    return "0x%x" % v


def _as_bytes(v) -> bytes:
    if isinstance(v, str):
        return v.encode("utf-8")
    if isinstance(v, (bytes, bytearray)) and not isinstance(v, Address):
        return bytes(v)
    return encode(v)


class Machine:
    """One execution of a toy contract against the node's host socket."""

    MAX_STEPS = 100_000

    def __init__(self, conn: hp.HostConnection, request: dict, modules, cancel: threading.Event):
        self.conn = conn
        self.req = request
        self.msg = request["message"]
        self.modules = modules
        self.cancel = cancel
        try:
            self.host_data = json.loads(request.get("host_data") or "{}")
        except ValueError:
            self.host_data = {}
        self.stdout: list[str] = []
        self.stderr: list[str] = []
        self.log: list[dict] = []
        self.vars: dict = {"_status": 0}
        self.args: list = []
        self.writes: dict[str, object] = {}  # own storage written by this run, in first-write order
        self.events: list[list[bytes]] = []
        self.nondet_calls = 0
        self.in_nondet = False
        self.readonly = False
        # A run given permissions without "w" (the schema query's "r") writes nothing.
        perms = request.get("permissions")
        self.no_write = perms is not None and "w" not in perms
        self.steps = 0
        self.code_write: bytes | None = None

    # -- entry

    def run(self):
        """Returns (result code, return-data value). ProtocolError and Cancelled pass through."""
        try:
            return SUCCESS, self._run()
        except ContractExit as e:
            return e.code, {"data": e.data}

    def _run(self):
        try:
            calldata = decode(self.req["calldata"])
        except CalldataError as e:
            raise ContractExit(VM_ERROR, "invalid calldata: %s" % e) from None
        code = self.req.get("code")
        if code is None:
            code = self._read_code()
        prog = parse_program(code)
        if not isinstance(calldata, dict):
            raise ContractExit(VM_ERROR, "invalid calldata: not a map")
        args = calldata.get("args", [])
        self.args = args if isinstance(args, list) else [args]
        if self.msg["is_init"]:
            self.code_write = code
            ops = prog.get("init", [])
        else:
            name = calldata.get("method")
            if name == "#get-schema":
                return {"data": json.dumps(schema_of(prog), separators=(",", ":"))}
            if not isinstance(name, str):
                raise ContractExit(USER_ERROR, "no method given")
            ops, self.readonly = _method(prog, name)
            if ops is None:
                raise ContractExit(USER_ERROR, "unknown method %s" % name)
        value = self._block(ops)
        if value is _CONTINUE:
            value = None
        return {"data": value, "events": self.events, "storage_changes": self._changes()}

    def _changes(self):
        out = []
        if self.code_write is not None:
            out.append([CODE_SLOT + bytes(4), slot_value(self.code_write)])
        for key, value in self.writes.items():
            out.append([slot_of(key) + bytes(4), slot_value(encode(value))])
        return out

    # -- storage

    def _read_slot(self, storage_type: int, address: bytes, slot: bytes):
        """The bytes stored in a slot (length-prefixed layout), or None when empty."""
        s, head = self.conn.storage_read(storage_type, address, slot, 0, 4)
        self.vars["_status"] = s
        if s != hp.OK:
            return None
        (n,) = struct.unpack("<I", head)
        if n == 0:
            return None
        if n > hp.MAX_READ - 4:
            raise ContractExit(VM_ERROR, "stored value of %d bytes is too large" % n)
        s, data = self.conn.storage_read(storage_type, address, slot, 0, 4 + n)
        self.vars["_status"] = s
        if s != hp.OK:
            return None
        return data[4:]

    def _read_code(self) -> bytes:
        code = self._read_slot(0, self.msg["contract_address"], CODE_SLOT)
        if not code:
            raise ContractExit(VM_ERROR, "no contract code at address")
        return code

    def _read_value(self, storage_type: int, address: bytes, key: str):
        raw = self._read_slot(storage_type, address, slot_of(key))
        if raw is None:
            return None
        try:
            return decode(raw)
        except CalldataError as e:
            raise ContractExit(VM_ERROR, "corrupt storage under %s: %s" % (key, e)) from None

    # -- statements

    def _check(self):
        if self.cancel.is_set():
            raise Cancelled()
        self.steps += 1
        if self.steps > self.MAX_STEPS:
            raise ContractExit(VM_ERROR, "step limit exceeded")

    def _block(self, ops):
        if not isinstance(ops, list):
            raise ContractExit(VM_ERROR, "invalid contract: a block must be a list")
        for op in ops:
            self._check()
            r = self._stmt(op)
            if r is not _CONTINUE:
                return r
        return _CONTINUE

    def _stmt(self, st):
        if not isinstance(st, list) or not st or not isinstance(st[0], str):
            raise ContractExit(VM_ERROR, "invalid statement %s" % json.dumps(st))
        op, a = st[0], st[1:]
        handler = getattr(self, "op_" + op, None)
        if handler is None:
            raise ContractExit(VM_ERROR, "unknown statement %s" % op)
        try:
            return handler(*a)
        except TypeError as e:
            raise ContractExit(VM_ERROR, "bad operands of %s: %s" % (op, e)) from None

    def op_let(self, var, expr):
        self.vars[var] = self.ev(expr)
        return _CONTINUE

    def op_set(self, key, expr):
        if self.readonly:
            raise ContractExit(VM_ERROR, "storage write in a read-only method")
        if self.no_write:
            raise ContractExit(VM_ERROR, "storage write without the write permission")
        self.writes[self._key(self.ev(key))] = self.ev(expr)
        return _CONTINUE

    def op_get(self, var, key):
        key = self._key(self.ev(key))
        if key in self.writes:
            self.vars[var] = self.writes[key]
        else:
            self.vars[var] = self._read_value(0, self.msg["contract_address"], key)
        return _CONTINUE

    def op_read(self, var, address, key, point):
        point = self.ev(point)
        if point not in POINTS:
            raise ContractExit(VM_ERROR, "unknown point in time %s" % show(point))
        addr = self._address(self.ev(address))
        self.vars[var] = self._read_value(POINTS[point], addr, self._key(self.ev(key)))
        return _CONTINUE

    def op_emit(self, topics, data):
        t = self.ev(topics)
        if not isinstance(t, list):
            raise ContractExit(VM_ERROR, "emit: topics must be a list")
        self.events.append([_as_bytes(x) for x in t] + [_as_bytes(self.ev(data))])
        return _CONTINUE

    def op_print(self, expr):
        if self.req.get("capture_output", True):
            self.stdout.append(show(self.ev(expr)) + "\n")
        return _CONTINUE

    def op_eprint(self, expr):
        if self.req.get("capture_output", True):
            self.stderr.append(show(self.ev(expr)) + "\n")
        return _CONTINUE

    def op_log(self, expr):
        v = self.ev(expr)
        if not isinstance(v, dict):
            raise ContractExit(VM_ERROR, "log: needs a map")
        self.log.append(_jsonable(v))
        return _CONTINUE

    def op_return(self, expr=None):
        return self.ev(expr)

    def op_user_error(self, expr):
        raise ContractExit(USER_ERROR, self._text(self.ev(expr)))

    def op_vm_error(self, expr):
        raise ContractExit(VM_ERROR, self._text(self.ev(expr)))

    def op_internal_error(self, expr):
        raise ContractExit(INTERNAL_ERROR, self._text(self.ev(expr)))

    def op_require(self, cond, message):
        if not self.ev(cond):
            raise ContractExit(USER_ERROR, self._text(self.ev(message)))
        return _CONTINUE

    def op_if(self, cond, then, otherwise=None):
        return self._block(then if self.ev(cond) else (otherwise or []))

    def op_hang(self):
        while not self.cancel.wait(0.05):
            pass
        raise Cancelled()

    def op_fuel(self, amount):
        n = self._int(self.ev(amount))
        if not 0 <= n < 1 << 64:
            raise ContractExit(VM_ERROR, "fuel out of range")
        self.conn.consume_fuel(n)
        return _CONTINUE

    def op_remaining_fuel(self, var):
        self.vars[var] = self.conn.remaining_fuel()
        return _CONTINUE

    def op_nondet(self, var, expr):
        """A nondeterministic value under strict equality: the leader posts its own value;
        a validator takes the leader's, compares it with its own, reports a disagreement
        when they differ, and goes on with the leader's value. A sync run replays an
        accepted transaction: it takes the leader's value without computing its own, so that
        the node's module answers of today cannot change a result the chain has accepted."""
        c = self.nondet_calls
        self.nondet_calls += 1
        s, leader = self.conn.get_leader_nondet_result(c)
        self.vars["_status"] = s
        replay = s == hp.OK and self.req.get("is_sync") is True
        own = None if replay else self._nondet_value(expr)
        if s == hp.I_AM_LEADER:
            self.conn.post_nondet_result(c, encode(own))
            self.vars[var] = own
        elif s == hp.OK:
            try:
                theirs = decode(leader)
            except CalldataError as e:
                raise ContractExit(VM_ERROR, "leader output %d is not a calldata value: %s" % (c, e)) from None
            if not replay and encode(own) != leader:
                self.conn.notify_nondet_disagreement(c)
            self.conn.post_nondet_result(c, leader)
            self.vars[var] = theirs
        else:
            raise ContractExit(VM_ERROR, "no leader output for nondet call %d (status %d)" % (c, s))
        return _CONTINUE

    def _nondet_value(self, expr):
        self.in_nondet = True
        try:
            return self.ev(expr)
        finally:
            self.in_nondet = False

    def _message_payload(self, options, with_salt=False) -> bytes:
        opts = self.ev(options) if options is not None else {}
        if not isinstance(opts, dict):
            raise ContractExit(VM_ERROR, "message options must be a map")
        payload = {"value": _u256hex(self._int(opts.get("value", 0)))}
        if "on" in opts:
            payload["on"] = self._text(opts["on"])
        if with_salt:
            payload["salt_nonce"] = _u256hex(self._int(opts.get("salt_nonce", 0)))
        return json.dumps(payload, separators=(",", ":")).encode()

    def _message_data(self, expr) -> bytes:
        v = self.ev(expr)
        return bytes(v) if isinstance(v, (bytes, bytearray)) and not isinstance(v, Address) else encode(v)

    def _status(self, s):
        self.vars["_status"] = s
        return _CONTINUE

    def op_post_message(self, to, calldata, options=None):
        s = self.conn.post_message(self._address(self.ev(to)), self._message_data(calldata),
                                   self._message_payload(options))
        return self._status(s)

    def op_deploy(self, code, calldata, options=None):
        s = self.conn.deploy_contract(self._message_data(calldata), _as_bytes(self.ev(code)),
                                      self._message_payload(options, with_salt=True))
        return self._status(s)

    def op_eth_send(self, to, data, options=None):
        opts = self.ev(options) if options is not None else {}
        payload = json.dumps({"value": _u256hex(self._int(opts.get("value", 0)))}, separators=(",", ":")).encode()
        s = self.conn.eth_send(self._address(self.ev(to)), _as_bytes(self.ev(data)), payload)
        return self._status(s)

    def op_eth_call(self, var, to, data):
        s, answer = self.conn.eth_call(self._address(self.ev(to)), _as_bytes(self.ev(data)))
        self.vars["_status"] = s
        self.vars[var] = answer
        return _CONTINUE

    def op_balance(self, var, address):
        s, bal = self.conn.get_balance(self._address(self.ev(address)))
        self.vars["_status"] = s
        self.vars[var] = bal
        return _CONTINUE

    def op_sign(self, var, data):
        """Asks the node to sign bytes: POST to the host data's sign_url with the admin token
        as a bearer token. var gets the 65 signature bytes, or null; _http_status the
        answer's status (0 when the node could not be reached)."""
        url = self.host_data.get("sign_url") or ""
        if not url.startswith("http://"):
            raise ContractExit(VM_ERROR, "sign: no usable sign_url in the host data")
        req = urllib.request.Request(url, data=_as_bytes(self.ev(data)), method="POST", headers={
            "Authorization": "Bearer " + (self.host_data.get("admin_token") or ""),
            "Content-Type": "application/octet-stream"})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                status, body = r.status, r.read(4096)
        except urllib.error.HTTPError as e:
            status, body = e.code, None
        except (OSError, ValueError):
            status, body = 0, None
        self.vars["_http_status"] = status
        self.vars[var] = body if status == 200 else None
        return _CONTINUE

    # -- expressions

    def ev(self, e):
        if e is None or isinstance(e, (bool, str)):
            return e
        if isinstance(e, int):
            return e
        if isinstance(e, float):
            raise ContractExit(VM_ERROR, "floating-point literals are not supported")
        if isinstance(e, list):
            return [self.ev(x) for x in e]
        if isinstance(e, dict) and len(e) == 1:
            (k, a), = e.items()
            fn = getattr(self, "ex_" + k, None)
            if fn is not None:
                return fn(a)
        raise ContractExit(VM_ERROR, "invalid expression %s" % json.dumps(e))

    def ex_arg(self, i):
        return self.args[i] if isinstance(i, int) and 0 <= i < len(self.args) else None

    def ex_var(self, name):
        return self.vars.get(name)

    def ex_hex(self, text):
        t = text[2:] if text.startswith(("0x", "0X")) else text
        try:
            return bytes.fromhex(t)
        except ValueError:
            raise ContractExit(VM_ERROR, "bad hex literal") from None

    def ex_address(self, e):
        v = self.ev(e)
        try:
            return Address(v)
        except (ValueError, TypeError):
            raise ContractExit(VM_ERROR, "bad address %s" % show(v)) from None

    def ex_utf8(self, e):
        return self._text(self.ev(e)).encode("utf-8")

    def ex_msg(self, field):
        names = {"contract": "contract_address", "sender": "sender_address", "origin": "origin_address",
                 "value": "value", "is_init": "is_init", "datetime": "datetime", "chain_id": "chain_id"}
        if field not in names:
            raise ContractExit(VM_ERROR, "unknown message field %s" % field)
        return self.msg[names[field]]

    def ex_host_data(self, key):
        return self.host_data.get(key)

    def ex_concat(self, parts):
        vals = [self.ev(p) for p in parts]
        if all(isinstance(v, (bytes, bytearray)) for v in vals):
            return b"".join(bytes(v) for v in vals)
        return "".join(show(v) for v in vals)

    def ex_eq(self, pair):
        a, b = (self.ev(x) for x in pair)
        return encode(a) == encode(b)

    def ex_not(self, e):
        return not self.ev(e)

    def ex_contains(self, pair):
        hay, needle = (self.ev(x) for x in pair)
        return isinstance(hay, str) and isinstance(needle, str) and needle in hay

    def ex_lower(self, e):
        return self._text(self.ev(e)).lower()

    def ex_trim(self, e):
        return self._text(self.ev(e)).strip()

    def ex_add(self, pair):
        a, b = (self._int(self.ev(x)) for x in pair)
        return a + b

    def ex_len(self, e):
        v = self.ev(e)
        return len(v.encode() if isinstance(v, str) else v)

    def ex_map(self, obj):
        if not isinstance(obj, dict):
            raise ContractExit(VM_ERROR, "map literal needs an object")
        return {k: self.ev(x) for k, x in obj.items()}

    def ex_calldata(self, e):
        return encode(self.ev(e))

    def ex_json(self, e):
        return json.dumps(_jsonable(self.ev(e)), separators=(",", ":"), sort_keys=True)

    def ex_llm(self, prompt):
        self._need_nondet("llm")
        try:
            return self.modules.llm(self._text(self.ev(prompt)))
        except ModuleUnavailable as e:
            raise ContractExit(INTERNAL_ERROR, str(e)) from None

    def ex_web(self, request):
        self._need_nondet("web")
        if isinstance(request, dict) and "url" in request:
            url, mode = self.ev(request["url"]), request.get("mode", "text")
        else:
            url, mode = self.ev(request), "text"
        try:
            return self.modules.web(self._text(url), mode)
        except ModuleUnavailable as e:
            raise ContractExit(INTERNAL_ERROR, str(e)) from None

    # -- helpers

    def _need_nondet(self, what):
        if not self.in_nondet:
            raise ContractExit(VM_ERROR, "%s outside a nondet statement" % what)

    def _key(self, key):
        if not isinstance(key, str):
            raise ContractExit(VM_ERROR, "storage keys are texts")
        return key

    def _text(self, v):
        if not isinstance(v, str):
            raise ContractExit(VM_ERROR, "expected a text, got %s" % show(v))
        return v

    def _int(self, v):
        if isinstance(v, bool) or not isinstance(v, int):
            raise ContractExit(VM_ERROR, "expected an integer, got %s" % show(v))
        return v

    def _address(self, v):
        if isinstance(v, Address):
            return v
        if isinstance(v, (bytes, bytearray)) and len(v) == 20:
            return Address(v)
        if isinstance(v, str):
            try:
                return Address(v)
            except ValueError:
                pass
        raise ContractExit(VM_ERROR, "expected an address, got %s" % show(v))


_CONTINUE = object()
