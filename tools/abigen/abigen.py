#!/usr/bin/env python3
"""Typed C++ contract bindings from ABI JSON files.

For every contract of contracts.json this reads <bindings>/<package>/<Contract>.abi.json and
writes <package>.hpp, <package>.cpp and CMakeLists.txt beside it: the metadata variable with the
white-space-free ABI text, one record per tuple type, the binding halves the contract lists,
the combined binding when asked for, and one event record and iterator per event.

A tuple record that several contracts use is written once, into the package bindcommon, which
those bindings include; each of them names it under its own namespace as well
(using X = bindcommon::X), so consensusdata::X and validatorwallet::X are one type.

  abigen.py                 regenerate the committed files
  abigen.py --out DIR       write the files under DIR instead of the repository
  abigen.py --check         regenerate into a temporary directory and fail on any difference
"""

import argparse
import difflib
import json
import os
import re
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

CPP_KEYWORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class",
    "const", "constexpr", "continue", "default", "delete", "do", "double", "else", "enum",
    "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline",
    "int", "long", "mutable", "namespace", "new", "noexcept", "not", "nullptr", "operator", "or",
    "private", "protected", "public", "register", "return", "short", "signed", "sizeof",
    "static", "struct", "switch", "template", "this", "throw", "true", "try", "typedef",
    "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "while", "xor",
    # names the generated members use themselves
    "opts", "sink", "log", "args", "out", "rules", "handle",
}


def member_name(abi_name):
    """The ABI name cut at every underscore, each non-empty piece with its first letter raised."""
    return "".join(p[0].upper() + p[1:] for p in abi_name.split("_") if p)


def record_name(internal_type):
    s = re.sub(r"\s", "", internal_type)
    s = re.sub(r"(\[\d*\])+$", "", s)
    if s.startswith("struct"):
        s = s[len("struct"):]
    return s.replace(".", "")


def param_name(name, index):
    if not name:
        return "arg%d" % index
    return name + "_" if name in CPP_KEYWORDS else name


class Type:
    """An ABI type with what the generator needs to know of it."""

    def __init__(self, arg):
        t = arg["type"]
        m = re.match(r"^(.*)\[(\d*)\]$", t)
        self.arg = arg
        if m:
            inner = dict(arg)
            inner["type"] = m.group(1)
            it = arg.get("internalType", "")
            inner["internalType"] = re.sub(r"\[\d*\]$", "", it)
            self.kind = "array" if m.group(2) else "slice"
            self.size = int(m.group(2)) if m.group(2) else 0
            self.elem = Type(inner)
            return
        self.elem = None
        if t == "tuple":
            self.kind = "tuple"
            self.record = record_name(arg.get("internalType", ""))
            if not self.record:
                raise SystemExit("tuple without internal type: %r" % arg)
            self.components = [(c["name"], Type(c)) for c in arg["components"]]
        elif t in ("address", "bool", "string", "bytes"):
            self.kind = t
            self.size = 0
        elif t.startswith("bytes"):
            self.kind = "fixed"
            self.size = int(t[5:])
        elif t.startswith("uint") or t.startswith("int"):
            self.kind = "uint" if t.startswith("uint") else "int"
            digits = t[4:] if self.kind == "uint" else t[3:]
            self.size = int(digits) if digits else 256
        else:
            raise SystemExit("unsupported ABI type %r" % t)

    def is_dynamic(self):
        if self.kind in ("string", "bytes", "slice"):
            return True
        if self.kind == "array":
            return self.elem.is_dynamic()
        if self.kind == "tuple":
            return any(t.is_dynamic() for _, t in self.components)
        return False

    def cpp(self):
        k = self.kind
        if k == "address":
            return "eth::Address"
        if k == "bool":
            return "bool"
        if k == "string":
            return "std::string"
        if k == "bytes":
            return "eth::Bytes"
        if k == "fixed":
            return "eth::Hash" if self.size == 32 else "eth::FixedBytes<%d>" % self.size
        if k in ("uint", "int"):
            if self.size > 64:
                return "eth::U256" if k == "uint" else "eth::I256"
            bits = next(b for b in (8, 16, 32, 64) if b >= self.size)
            return ("uint%d_t" if k == "uint" else "int%d_t") % bits
        if k == "slice":
            return "std::vector<%s>" % self.elem.cpp()
        if k == "array":
            return "std::array<%s, %d>" % (self.elem.cpp(), self.size)
        return self.record

    def by_value(self):
        return self.kind in ("bool", "uint", "int") and self.size <= 64

    def param(self):
        return self.cpp() if self.by_value() else "const %s&" % self.cpp()


def resolve_names(entries):
    """Later entries of a taken name get the suffix 0, then 1, … (over the whole ABI)."""
    used = set()
    out = []
    for e in entries:
        name = e["name"]
        i = 0
        while name in used:
            name = "%s%d" % (e["name"], i)
            i += 1
        used.add(name)
        out.append(name)
    return out


class Contract:
    def __init__(self, cfg, abi_path):
        self.name = cfg["name"]
        self.package = self.name.lower()
        self.halves = cfg["halves"]
        self.combined = cfg["combined"]
        self.single = cfg["single"]
        self.interface_only = cfg.get("interfaceOnly", False)
        with open(abi_path) as f:
            self.abi = json.load(f)
        # The carried text is the contract's ABI as given, before the entries get resolved names.
        self.abi_text = re.sub(r"\s", "", json.dumps(self.abi, separators=(",", ":")))
        self.abi_file = os.path.basename(abi_path)
        self.functions = [e for e in self.abi if e["type"] == "function"]
        self.events = [e for e in self.abi if e["type"] == "event"]
        self.has_receive = any(e["type"] == "receive" for e in self.abi)
        self.has_fallback = any(e["type"] == "fallback" for e in self.abi)
        for e, n in zip(self.functions, resolve_names(self.functions)):
            e["resolved"] = n
        for e, n in zip(self.events, resolve_names(self.events)):
            e["resolved"] = n
        self.records = {}
        self.record_order = []
        for e in self.abi:
            for a in e.get("inputs", []) + e.get("outputs", []):
                self.collect(Type(a))

    def collect(self, t):
        if t.elem is not None:
            self.collect(t.elem)
            return
        if t.kind != "tuple":
            return
        for _, c in t.components:
            self.collect(c)
        if t.record not in self.records:
            self.records[t.record] = t
            self.record_order.append(t.record)
        elif [(n, x.cpp()) for n, x in self.records[t.record].components] != [(n, x.cpp()) for n, x in t.components]:
            raise SystemExit("%s: two tuples named %s differ" % (self.name, t.record))

    def views(self):
        return [f for f in self.functions if f["stateMutability"] in ("view", "pure")]

    def transactions(self):
        return [f for f in self.functions if f["stateMutability"] not in ("view", "pure")]

    # ---- output shapes ------------------------------------------------------------------

    def output_shape(self, f):
        outs = f["outputs"]
        if not outs:
            return "none", "rt::Error", None
        if len(outs) == 1:
            return "single", Type(outs[0]).cpp(), None
        names = [member_name(o["name"]) for o in outs]
        if all(o["name"] for o in outs) and len(set(names)) == len(names):
            return "record", member_name(f["resolved"]) + "Output", names
        return "tuple", "std::tuple<%s>" % ", ".join(Type(o).cpp() for o in outs), None


def to_abi(t, expr):
    if t.kind in ("slice", "array"):
        return "bind::ToAbiList(%s)" % expr
    return "ToAbi(%s)" % expr


def from_abi(t, src, dst):
    if t.kind in ("slice", "array"):
        return "bind::FromAbiList(%s, %s);" % (src, dst)
    return "FromAbi(%s, %s);" % (src, dst)


def params(inputs):
    return "".join(", %s %s" % (Type(a).param(), param_name(a["name"], i)) for i, a in enumerate(inputs))


def args_array(inputs):
    if not inputs:
        return "  const std::span<const abi::Value> args;\n"
    vals = ", ".join(to_abi(Type(a), param_name(a["name"], i)) for i, a in enumerate(inputs))
    return "  const abi::Value args[] = {%s};\n" % vals


def event_field_type(a):
    t = Type(a)
    # An indexed value of a dynamic type is only its hash in the log.
    if a.get("indexed") and (t.is_dynamic() or t.kind in ("tuple", "array")):
        return "eth::Hash"
    return t.cpp()


def shared_records(contracts):
    """The tuple records that more than one contract uses, components before the records holding them."""
    users = {}
    for c in contracts:
        for rec in c.record_order:
            users.setdefault(rec, []).append(c)
    shared = {}
    for c in contracts:
        for rec in c.record_order:
            if len(users[rec]) > 1 and rec not in shared:
                shapes = {tuple((cn, ct.cpp()) for cn, ct in u.records[rec].components) for u in users[rec]}
                if len(shapes) > 1:
                    raise SystemExit("two contracts have different tuples named %s" % rec)
                shared[rec] = c.records[rec]
    return shared


def record_code(rec, t):
    """The declaration (header) and the codec (source) of one tuple record."""
    h = ["struct %s {\n" % rec]
    for cn, ct in t.components:
        h.append("  %s %s{};\n" % (ct.cpp(), member_name(cn)))
    h.append("\n  bool operator==(const %s&) const = default;\n};\n" % rec)
    h.append("eth::abi::Value ToAbi(const %s& v);\n" % rec)
    h.append("void FromAbi(const eth::abi::Value& v, %s& out);\n\n" % rec)
    fields = ", ".join(to_abi(ct, "v." + member_name(cn)) for cn, ct in t.components)
    s = ["abi::Value ToAbi(const %s& v) { return abi::Value(abi::List{%s}); }\n\n" % (rec, fields)]
    s.append("void FromAbi(const abi::Value& v, %s& out) {\n  const abi::List& l = abi::AsList(v);\n" % rec)
    s.append("  if (l.size() != %d) return;\n" % len(t.components))
    for i, (cn, ct) in enumerate(t.components):
        s.append("  %s\n" % from_abi(ct, "l[%d]" % i, "out." + member_name(cn)))
    s.append("}\n\n")
    return h, s


HEADER_INCLUDES = "#include <array>\n#include <cstdint>\n#include <memory>\n#include <string>\n#include <tuple>\n#include <vector>\n\n"
COMMON = "bindcommon"


def generate_common(shared):
    guard = "// Code generated by tools/abigen/abigen.py from the tuples several ABI files share. DO NOT EDIT.\n"
    h = [guard + "\n#pragma once\n\n", HEADER_INCLUDES]
    h.append('#include "internal/node/infrastructure/consensus/bindings/bind/bind.hpp"\n')
    h.append('#include "internal/platform/eth/uint256.hpp"\n\n')
    h.append("// The tuple records of more than one contract, each defined once; every binding that uses\n")
    h.append("// one also names it in its own namespace.\nnamespace tw::%s {\n\n" % COMMON)
    s = [guard + "\n"]
    s.append('#include "internal/node/infrastructure/consensus/bindings/%s/%s.hpp"\n\n' % (COMMON, COMMON))
    s.append('#include "internal/node/infrastructure/consensus/bindings/bind/convert.hpp"\n\n')
    s.append("namespace tw::%s {\n\nnamespace abi = eth::abi;\nusing bind::FromAbi;\nusing bind::ToAbi;\n\n" % COMMON)
    for rec, t in shared.items():
        rh, rs = record_code(rec, t)
        h += rh
        s += rs
    h.append("}  // namespace tw::%s\n" % COMMON)
    s.append("}  // namespace tw::%s\n" % COMMON)
    cmake = ("# Generated by tools/abigen/abigen.py. DO NOT EDIT.\n"
             "tw_library(NAME tw_%s\n  SOURCES %s.cpp\n  DEPS tw_bind)\n"
             "tw_generated_code(tw_%s)\n" % (COMMON, COMMON, COMMON))
    return {"%s.hpp" % COMMON: "".join(h), "%s.cpp" % COMMON: "".join(s), "CMakeLists.txt": cmake}


def generate(c, shared):
    n = c.name
    common = [rec for rec in c.record_order if rec in shared]
    h = []  # header
    s = []  # source
    guard = "// Code generated by tools/abigen/abigen.py from %s. DO NOT EDIT.\n" % c.abi_file
    h.append(guard + "\n#pragma once\n\n")
    h.append(HEADER_INCLUDES)
    h.append('#include "internal/node/infrastructure/consensus/bindings/bind/bind.hpp"\n')
    if common:
        h.append('#include "internal/node/infrastructure/consensus/bindings/%s/%s.hpp"\n' % (COMMON, COMMON))
    h.append('#include "internal/platform/eth/uint256.hpp"\n\n')
    h.append("namespace tw::%s {\n\n" % c.package)
    h.append("// The contract's ABI, parsed on first use.\nextern bind::AbiMetadata %sMetaData;\n" % n)
    h.append("extern const std::string %sABI;\n" % n)
    if not c.interface_only:
        h.append("// The creation code is not carried: the node never deploys the contract.\n")
        h.append("extern const std::string %sBin;\n" % n)
    h.append("\n")

    s.append(guard + "\n")
    s.append('#include "internal/node/infrastructure/consensus/bindings/%s/%s.hpp"\n\n' % (c.package, c.package))
    s.append('#include "internal/node/infrastructure/consensus/bindings/bind/convert.hpp"\n\n')
    s.append("namespace tw::%s {\n\nnamespace abi = eth::abi;\nusing bind::FromAbi;\nusing bind::Rules;\nusing bind::ToAbi;\n\n" % c.package)
    text = c.abi_text
    assert ")abi\"" not in text
    s.append('const std::string %sABI = R"abi(%s)abi";\n' % (n, text))
    if not c.interface_only:
        s.append('const std::string %sBin;\n' % n)
        s.append("bind::AbiMetadata %sMetaData(%sABI, %sBin);\n\n" % (n, n, n))
    else:
        s.append("bind::AbiMetadata %sMetaData(%sABI, \"\");\n\n" % (n, n))

    names = set()

    def claim(name):
        if name in names:
            raise SystemExit("%s: the name %s is generated twice" % (n, name))
        names.add(name)

    # Tuple records: the shared ones by name, the others here.
    if common:
        h.append("// Tuple records that other bindings use as well.\n")
        for rec in common:
            claim(rec)
            h.append("using %s = %s::%s;\n" % (rec, COMMON, rec))
        h.append("using %s::FromAbi;\nusing %s::ToAbi;\n\n" % (COMMON, COMMON))
    for rec in c.record_order:
        if rec in shared:
            continue
        claim(rec)
        rh, rs = record_code(rec, c.records[rec])
        h += rh
        s += rs

    # Output records of the views that the caller half has.
    views = c.views() if "caller" in c.halves else []
    for f in views:
        shape, typ, fnames = c.output_shape(f)
        if shape != "record":
            continue
        claim(typ)
        h.append("// The outputs of %s.\nstruct %s {\n" % (f["name"], typ))
        for o, fn in zip(f["outputs"], fnames):
            h.append("  %s %s{};\n" % (Type(o).cpp(), fn))
        h.append("\n  bool operator==(const %s&) const = default;\n};\n\n" % typ)

    # Event records and iterators.
    events = c.events if "filterer" in c.halves else []
    for e in events:
        rec = n + member_name(e["resolved"])
        claim(rec)
        claim(rec + "Iterator")
        h.append("struct %s {\n" % rec)
        for i, a in enumerate(e["inputs"]):
            h.append("  %s %s{};\n" % (event_field_type(a), member_name(a["name"]) if a["name"] else "Arg%d" % i))
        h.append("  bind::RawLog Raw{};\n\n")
        h.append("  static %s FromValues(const eth::abi::List& v);\n" % rec)
        h.append("  bool operator==(const %s&) const = default;\n};\n" % rec)
        h.append("using %sIterator = bind::LogIterator<%s>;\n\n" % (rec, rec))
        s.append("%s %s::FromValues(const abi::List& v) {\n  %s r;\n" % (rec, rec, rec))
        s.append("  if (v.size() != %d) return r;\n" % len(e["inputs"]))
        for i, a in enumerate(e["inputs"]):
            field = "r." + (member_name(a["name"]) if a["name"] else "Arg%d" % i)
            t = Type(a)
            if event_field_type(a) == "eth::Hash" and t.kind != "fixed":
                s.append("  FromAbi(v[%d], %s);\n" % (i, field))
            else:
                s.append("  %s\n" % from_abi(t, "v[%d]" % i, field))
        s.append("  return r;\n}\n\n")

    handle = "std::shared_ptr<const bind::ContractHandle>"

    def half_open(cls):
        h.append("class %s {\n public:\n  explicit %s(%s contract) : contract_(std::move(contract)) {}\n\n" % (cls, cls, handle))

    def half_close():
        h.append("\n protected:\n  %s contract_;\n};\n\n" % handle)

    # Caller half.
    if "caller" in c.halves:
        cls = n + "Caller"
        claim(cls)
        half_open(cls)
        for f in views:
            mem = member_name(f["resolved"])
            shape, typ, fnames = c.output_shape(f)
            ret = typ if shape == "none" else "rt::Result<%s>" % typ
            h.append("  // %s\n" % signature(f))
            h.append("  %s %s(const bind::CallOpts& opts%s) const;\n" % (ret, mem, params(f["inputs"])))
            s.append("%s %s::%s(const bind::CallOpts& opts%s) const {\n" % (ret, cls, mem, params(f["inputs"])))
            s.append(args_array(f["inputs"]))
            s.append('  auto out = contract_->Call(opts, "%s", args);\n' % f["resolved"])
            if shape == "none":
                s.append("  return out.Err();\n}\n\n")
                continue
            s.append("  if (!out) return out.error();\n")
            if shape == "single":
                s.append("  %s r{};\n  %s\n  return r;\n}\n\n" % (typ, from_abi(Type(f["outputs"][0]), "(*out)[0]", "r")))
            elif shape == "record":
                s.append("  %s r;\n" % typ)
                for i, (o, fn) in enumerate(zip(f["outputs"], fnames)):
                    s.append("  %s\n" % from_abi(Type(o), "(*out)[%d]" % i, "r." + fn))
                s.append("  return r;\n}\n\n")
            else:
                s.append("  %s r{};\n" % typ)
                for i, o in enumerate(f["outputs"]):
                    s.append("  %s\n" % from_abi(Type(o), "(*out)[%d]" % i, "std::get<%d>(r)" % i))
                s.append("  return r;\n}\n\n")
        half_close()

    # Transactor half.
    if "transactor" in c.halves:
        cls = n + "Transactor"
        claim(cls)
        half_open(cls)
        for f in c.transactions():
            mem = member_name(f["resolved"])
            h.append("  // %s%s\n" % (signature(f), " payable" if f["stateMutability"] == "payable" else ""))
            h.append("  rt::Result<bind::SignedTx> %s(const bind::TransactOpts& opts%s) const;\n" % (mem, params(f["inputs"])))
            s.append("rt::Result<bind::SignedTx> %s::%s(const bind::TransactOpts& opts%s) const {\n" % (cls, mem, params(f["inputs"])))
            s.append(args_array(f["inputs"]))
            s.append('  return contract_->Transact(opts, "%s", args);\n}\n\n' % f["resolved"])
        if c.has_fallback:
            h.append("  // The fallback: the call data goes as given.\n")
            h.append("  rt::Result<bind::SignedTx> Fallback(const bind::TransactOpts& opts, const eth::Bytes& calldata) const;\n")
            s.append("rt::Result<bind::SignedTx> %s::Fallback(const bind::TransactOpts& opts, const eth::Bytes& calldata) const {\n" % cls)
            s.append("  return contract_->RawTransact(opts, calldata);\n}\n\n")
        if c.has_receive:
            h.append("  // A plain transfer of the options' value: empty call data.\n")
            h.append("  rt::Result<bind::SignedTx> Receive(const bind::TransactOpts& opts) const;\n")
            s.append("rt::Result<bind::SignedTx> %s::Receive(const bind::TransactOpts& opts) const {\n" % cls)
            s.append("  return contract_->Transfer(opts);\n}\n\n")
        half_close()

    # Filterer half.
    if "filterer" in c.halves:
        cls = n + "Filterer"
        claim(cls)
        half_open(cls)
        for e in events:
            en = member_name(e["resolved"])
            rec = n + en
            indexed = [(i, a) for i, a in enumerate(e["inputs"]) if a.get("indexed")]
            rule_params = "".join(", const std::vector<%s>& %s" % (Type(a).cpp(), param_name(a["name"], i)) for i, a in indexed)
            if indexed:
                rules = "  const std::vector<abi::Value> rules[] = {%s};\n" % ", ".join("Rules(%s)" % param_name(a["name"], i) for i, a in indexed)
            else:
                rules = "  const std::span<const std::vector<abi::Value>> rules;\n"
            h.append("  // %s\n" % signature(e))
            h.append("  rt::Result<std::unique_ptr<%sIterator>> Filter%s(const bind::FilterOpts& opts%s) const;\n" % (rec, en, rule_params))
            h.append("  rt::Result<std::shared_ptr<bind::Subscription>> Watch%s(const bind::WatchOpts& opts, rt::Chan<%s> sink%s) const;\n" % (en, rec, rule_params))
            h.append("  rt::Result<%s> Parse%s(const bind::RawLog& log) const;\n" % (rec, en))
            s.append("rt::Result<std::unique_ptr<%sIterator>> %s::Filter%s(const bind::FilterOpts& opts%s) const {\n" % (rec, cls, en, rule_params))
            s.append(rules)
            s.append('  return bind::FilterEvent<%s>(contract_, opts, "%s", rules);\n}\n\n' % (rec, e["resolved"]))
            s.append("rt::Result<std::shared_ptr<bind::Subscription>> %s::Watch%s(const bind::WatchOpts& opts, rt::Chan<%s> sink%s) const {\n" % (cls, en, rec, rule_params))
            s.append(rules)
            s.append('  return bind::WatchEvent<%s>(contract_, opts, std::move(sink), "%s", rules);\n}\n\n' % (rec, e["resolved"]))
            s.append("rt::Result<%s> %s::Parse%s(const bind::RawLog& log) const {\n" % (rec, cls, en))
            s.append('  return bind::ParseLog<%s>(*contract_, "%s", log);\n}\n\n' % (rec, e["resolved"]))
        half_close()

    # Combined binding.
    if c.combined:
        claim(n)
        bases = [n + x.capitalize() for x in c.halves]
        h.append("// Every member of the halves, all on one contract handle.\n")
        h.append("class %s : %s {\n public:\n" % (n, ", ".join("public " + b for b in bases)))
        h.append("  explicit %s(const %s& contract) : %s {}\n};\n\n" % (n, handle, ", ".join("%s(contract)" % b for b in bases)))

    # Constructors.
    h.append("rt::Result<%s> bind%s(const eth::Address& address, std::shared_ptr<bind::ContractCaller> caller,\n" % (handle, n))
    h.append("    std::shared_ptr<bind::ContractTransactor> transactor, std::shared_ptr<bind::ContractFilterer> filterer);\n")
    s.append("rt::Result<%s> bind%s(const eth::Address& address, std::shared_ptr<bind::ContractCaller> caller,\n" % (handle, n))
    s.append("    std::shared_ptr<bind::ContractTransactor> transactor, std::shared_ptr<bind::ContractFilterer> filterer) {\n")
    s.append("  return bind::Bind(%sMetaData, address, std::move(caller), std::move(transactor), std::move(filterer));\n}\n\n" % n)
    if c.combined:
        h.append("rt::Result<%s> New%s(const eth::Address& address, std::shared_ptr<bind::ChainBackend> backend);\n" % (n, n))
        s.append("rt::Result<%s> New%s(const eth::Address& address, std::shared_ptr<bind::ChainBackend> backend) {\n" % (n, n))
        s.append("  auto contract = bind%s(address, backend, backend, backend);\n  if (!contract) return contract.error();\n" % n)
        s.append("  return %s(*contract);\n}\n\n" % n)
    roles = {"caller": ("Caller", "bind::ContractCaller", "std::move(role), nullptr, nullptr"),
             "transactor": ("Transactor", "bind::ContractTransactor", "nullptr, std::move(role), nullptr"),
             "filterer": ("Filterer", "bind::ContractFilterer", "nullptr, nullptr, std::move(role)")}
    for half in c.single:
        suffix, role, order = roles[half]
        cls = n + suffix
        h.append("rt::Result<%s> New%s(const eth::Address& address, std::shared_ptr<%s> role);\n" % (cls, cls, role))
        s.append("rt::Result<%s> New%s(const eth::Address& address, std::shared_ptr<%s> role) {\n" % (cls, cls, role))
        s.append("  auto contract = bind%s(address, %s);\n  if (!contract) return contract.error();\n" % (n, order))
        s.append("  return %s(*contract);\n}\n\n" % cls)

    h.append("\n}  // namespace tw::%s\n" % c.package)
    s.append("}  // namespace tw::%s\n" % c.package)
    deps = "tw_bind tw_%s" % COMMON if common else "tw_bind"
    cmake = ("# Generated by tools/abigen/abigen.py. DO NOT EDIT.\n"
             "tw_library(NAME tw_%s\n  SOURCES %s.cpp\n  DEPS %s)\n"
             "tw_generated_code(tw_%s)\n" % (c.package, c.package, deps, c.package))
    return {"%s.hpp" % c.package: "".join(h), "%s.cpp" % c.package: "".join(s), "CMakeLists.txt": cmake}


def signature(e):
    def t(a):
        if a["type"].startswith("tuple"):
            return "(" + ",".join(t(x) for x in a["components"]) + ")" + a["type"][5:]
        return a["type"]
    return "%s(%s)" % (e["name"], ",".join(t(a) for a in e["inputs"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", help="root directory to write into (default: the repository)")
    ap.add_argument("--check", action="store_true", help="fail when the committed files differ")
    opts = ap.parse_args()
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "contracts.json")) as f:
        config = json.load(f)
    bindings = config["bindings"]
    outputs = {}
    contracts = []
    for cfg in config["contracts"]:
        pkg = cfg["name"].lower()
        if pkg == COMMON:
            raise SystemExit("the package name %s is the shared records' own" % COMMON)
        contracts.append(Contract(cfg, os.path.join(ROOT, bindings, pkg, cfg["name"] + ".abi.json")))
    shared = shared_records(contracts)
    for fname, text in generate_common(shared).items():
        outputs[os.path.join(bindings, COMMON, fname)] = text
    for c in contracts:
        for fname, text in generate(c, shared).items():
            outputs[os.path.join(bindings, c.package, fname)] = text
    if opts.check:
        with tempfile.TemporaryDirectory() as tmp:
            write_all(tmp, outputs)
            failed = False
            for rel, text in sorted(outputs.items()):
                committed = os.path.join(ROOT, rel)
                old = open(committed).read() if os.path.exists(committed) else ""
                fresh = open(os.path.join(tmp, rel)).read()
                if old != fresh:
                    failed = True
                    print("%s differs from the generator's output:" % rel)
                    diff = difflib.unified_diff(old.splitlines(), fresh.splitlines(), "committed", "generated", lineterm="")
                    for i, line in enumerate(diff):
                        if i > 40:
                            print("...")
                            break
                        print(line[:200])
            if failed:
                print("run tools/abigen/abigen.py and commit the result")
                return 1
        return 0
    write_all(opts.out or ROOT, outputs)
    return 0


def write_all(root, outputs):
    for rel, text in outputs.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


if __name__ == "__main__":
    sys.exit(main())
