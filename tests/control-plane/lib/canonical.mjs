// JSON as the Admin's provisioning signer sees it, written here from the
// JSON grammar so that nothing of JSON.parse (which loses integer text and
// keeps repeated keys in no useful way) decides what is signed.
//
// parseJson(text) gives a tree of nodes:
//   {t: "null"} {t: "bool", v} {t: "int", v: BigInt} {t: "float", v: Number}
//   {t: "str", v} {t: "arr", v: [node]} {t: "obj", v: [[key, node], ...]}
// Objects keep every member in text order, repeats included. A number
// written without fraction or exponent that fits a signed or unsigned 64-bit
// integer is "int"; every other number is "float".
//
// canonical(node): the signed payload bytes (as a string): objects with one
// member per key (the last one), keys in ascending order of their UTF-8
// bytes, no white space, strings escaping only '"', '\\' and the characters
// below U+0020 (\b \t \n \f \r, else \u00xx in lower case), integers in
// plain decimal, other numbers as ECMAScript writes them; canonicalJson is
// the same for plain JS values (the operation grants' payload digest).
//
// writeJson(node, {indent, reverse}) writes a tree as a file would hold it:
// every member (repeats too), optionally indented and with the members of
// every object in reverse order.

import { WireError } from "../admin.mjs";

const kMinI64 = -(2n ** 63n);
const kMaxU64 = 2n ** 64n - 1n;

export class JsonSyntaxError extends Error {}

export function parseJson(text) {
  let i = 0;
  const ws = () => {
    while (i < text.length && " \t\n\r".includes(text[i])) i += 1;
  };
  const fail = (what) => {
    throw new JsonSyntaxError(`${what} at ${i}`);
  };
  const expect = (word) => {
    if (text.slice(i, i + word.length) !== word) fail(`expected ${word}`);
    i += word.length;
  };
  const string = () => {
    expect('"');
    let out = "";
    for (;;) {
      if (i >= text.length) fail("unterminated string");
      const c = text[i];
      if (c === '"') {
        i += 1;
        return out;
      }
      if (c < " ") fail("control character in string");
      if (c !== "\\") {
        out += c;
        i += 1;
        continue;
      }
      const e = text[i + 1];
      i += 2;
      const simple = { '"': '"', "\\": "\\", "/": "/", b: "\b", f: "\f", n: "\n", r: "\r", t: "\t" }[e];
      if (simple !== undefined) {
        out += simple;
        continue;
      }
      if (e !== "u") fail("bad escape");
      const unit = () => {
        const hex = text.slice(i, i + 4);
        if (!/^[0-9a-fA-F]{4}$/.test(hex)) fail("bad \\u escape");
        i += 4;
        return parseInt(hex, 16);
      };
      const u = unit();
      if (u >= 0xd800 && u <= 0xdbff) {
        if (text.slice(i, i + 2) !== "\\u") fail("unpaired surrogate");
        i += 2;
        const low = unit();
        if (low < 0xdc00 || low > 0xdfff) fail("unpaired surrogate");
        out += String.fromCharCode(u, low);
      } else if (u >= 0xdc00 && u <= 0xdfff) {
        fail("unpaired surrogate");
      } else {
        out += String.fromCharCode(u);
      }
    }
  };
  const number = () => {
    const m = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/.exec(text.slice(i));
    if (!m) fail("bad number");
    i += m[0].length;
    if (m[2] === undefined && m[3] === undefined) {
      const big = BigInt(m[0]);
      if (big >= kMinI64 && big <= kMaxU64) return { t: "int", v: big };
    }
    const v = Number(m[0]);
    if (!Number.isFinite(v)) fail("number out of range");
    return { t: "float", v };
  };
  const value = () => {
    ws();
    const c = text[i];
    if (c === "{") {
      i += 1;
      const members = [];
      ws();
      if (text[i] === "}") {
        i += 1;
        return { t: "obj", v: members };
      }
      for (;;) {
        ws();
        const key = string();
        ws();
        expect(":");
        members.push([key, value()]);
        ws();
        if (text[i] === ",") {
          i += 1;
          continue;
        }
        expect("}");
        return { t: "obj", v: members };
      }
    }
    if (c === "[") {
      i += 1;
      const items = [];
      ws();
      if (text[i] === "]") {
        i += 1;
        return { t: "arr", v: items };
      }
      for (;;) {
        items.push(value());
        ws();
        if (text[i] === ",") {
          i += 1;
          continue;
        }
        expect("]");
        return { t: "arr", v: items };
      }
    }
    if (c === '"') return { t: "str", v: string() };
    if (c === "t") return expect("true"), { t: "bool", v: true };
    if (c === "f") return expect("false"), { t: "bool", v: false };
    if (c === "n") return expect("null"), { t: "null" };
    return number();
  };
  const root = value();
  ws();
  if (i !== text.length) fail("data after the value");
  return root;
}

// A node tree from a plain JS value (integral numbers become "int").
export function fromValue(v) {
  if (v === null) return { t: "null" };
  if (typeof v === "boolean") return { t: "bool", v };
  if (typeof v === "bigint") return { t: "int", v };
  if (typeof v === "number") return Number.isInteger(v) ? { t: "int", v: BigInt(v) } : { t: "float", v };
  if (typeof v === "string") return { t: "str", v };
  if (Array.isArray(v)) return { t: "arr", v: v.map(fromValue) };
  return { t: "obj", v: Object.entries(v).map(([k, x]) => [k, fromValue(x)]) };
}

// A JSON string as every canonical form here writes it.
export function escapeString(text) {
  let out = '"';
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    if (code >= 0xd800 && code <= 0xdfff) {
      const next = text.charCodeAt(i + 1);
      if (code > 0xdbff || !(next >= 0xdc00 && next <= 0xdfff)) throw new WireError("unpaired surrogate in payload text");
      out += text[i] + text[i + 1];
      i++;
      continue;
    }
    const ch = text[i];
    if (ch === '"') out += '\\"';
    else if (ch === "\\") out += "\\\\";
    else if (code === 0x08) out += "\\b";
    else if (code === 0x09) out += "\\t";
    else if (code === 0x0a) out += "\\n";
    else if (code === 0x0c) out += "\\f";
    else if (code === 0x0d) out += "\\r";
    else if (code < 0x20) out += "\\u00" + code.toString(16).padStart(2, "0");
    else out += ch;
  }
  return out + '"';
}

export function byteOrder(a, b) {
  return Buffer.compare(Buffer.from(a, "utf8"), Buffer.from(b, "utf8"));
}

// Canonical text of a plain JS value (BigInt integers in plain decimal).
export function canonicalJson(value) {
  if (value === null) return "null";
  if (typeof value === "boolean") return value ? "true" : "false";
  if (typeof value === "bigint") return value.toString();
  if (typeof value === "number") {
    if (!Number.isFinite(value)) throw new WireError("non-finite number in payload");
    return Object.is(value, -0) ? "0" : String(value);
  }
  if (typeof value === "string") return escapeString(value);
  if (Array.isArray(value)) return "[" + value.map(canonicalJson).join(",") + "]";
  if (typeof value === "object") {
    const keys = Object.keys(value).sort(byteOrder);
    return "{" + keys.map((k) => escapeString(k) + ":" + canonicalJson(value[k])).join(",") + "}";
  }
  throw new WireError(`cannot write ${typeof value} in a payload`);
}

// The document a tree stands for: one member per key (the last), integers as
// BigInt. Objects have no prototype, so no key is special.
export function toDocument(node) {
  switch (node.t) {
    case "null": return null;
    case "arr": return node.v.map(toDocument);
    case "obj": {
      const out = Object.create(null);
      for (const [k, v] of node.v) out[k] = toDocument(v);
      return out;
    }
    default: return node.v;
  }
}

export function canonical(node) {
  return canonicalJson(toDocument(node));
}

export function writeJson(node, { indent = 0, reverse = false } = {}, depth = 0) {
  const pad = (d) => (indent > 0 ? "\n" + " ".repeat(indent * d) : "");
  const sep = indent > 0 ? ": " : ":";
  switch (node.t) {
    case "arr": {
      if (node.v.length === 0) return "[]";
      const items = node.v.map((x) => pad(depth + 1) + writeJson(x, { indent, reverse }, depth + 1));
      return "[" + items.join(",") + pad(depth) + "]";
    }
    case "obj": {
      if (node.v.length === 0) return "{}";
      const members = reverse ? [...node.v].reverse() : node.v;
      const items = members.map(
        ([k, x]) => pad(depth + 1) + escapeString(k) + sep + writeJson(x, { indent, reverse }, depth + 1));
      return "{" + items.join(",") + pad(depth) + "}";
    }
    default:
      return canonical(node);
  }
}

// The member of an object node, or undefined.
export function member(node, key) {
  if (node?.t !== "obj") return undefined;
  let found;
  for (const [k, v] of node.v) if (k === key) found = v;
  return found;
}
