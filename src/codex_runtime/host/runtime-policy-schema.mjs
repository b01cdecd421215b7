// The validator of tool arguments against their declared JSON schemas: the keywords it
// enforces, and the errors of a value.
import { json } from "./runtime-policy-values.mjs";

const SUPPORTED = new Set(["$schema", "$id", "$anchor", "$comment", "$defs", "definitions", "$ref", "title", "description", "default",
  "examples", "deprecated", "readOnly", "writeOnly", "format", "contentEncoding", "contentMediaType", "type", "enum", "const", "anyOf",
  "oneOf", "allOf", "not", "if", "then", "else", "minLength", "maxLength", "pattern", "minimum", "maximum", "exclusiveMinimum",
  "exclusiveMaximum", "multipleOf", "minItems", "maxItems", "uniqueItems", "prefixItems", "items", "additionalItems", "contains",
  "required", "properties", "additionalProperties"]);
const SCHEMA_MAPS = new Set(["properties", "$defs", "definitions"]);
const SCHEMA_LISTS = new Set(["anyOf", "oneOf", "allOf", "prefixItems"]);
const SCHEMA_ONE = new Set(["not", "if", "then", "else", "items", "additionalItems", "contains", "additionalProperties"]);
const MAX_DEPTH = 64;
const MAX_ERRORS = 12;

// Keywords the validator cannot enforce, by path; empty when the schema is usable.
export function unsupportedKeywords(schema, at = "$", out = []) {
  if (!schema || typeof schema !== "object" || Array.isArray(schema)) return out;
  for (const [key, value] of Object.entries(schema)) {
    if (!SUPPORTED.has(key) && !key.startsWith("x-")) out.push(`${at}.${key}`);
    else if (SCHEMA_MAPS.has(key) && value && typeof value === "object") {
      for (const [name, sub] of Object.entries(value)) unsupportedKeywords(sub, `${at}.${key}.${name}`, out);
    } else if ((SCHEMA_LISTS.has(key) || key === "items") && Array.isArray(value)) {
      value.forEach((sub, i) => unsupportedKeywords(sub, `${at}.${key}[${i}]`, out));
    } else if (SCHEMA_ONE.has(key)) unsupportedKeywords(value, `${at}.${key}`, out);
  }
  return out;
}

const codePoints = (s) => [...s].length;

function typeMatches(type, value) {
  switch (type) {
    case "null": return value === null;
    case "boolean": return typeof value === "boolean";
    case "integer": return Number.isSafeInteger(value);
    case "number": return typeof value === "number" && Number.isFinite(value);
    case "string": return typeof value === "string";
    case "array": return Array.isArray(value);
    case "object": return value !== null && typeof value === "object" && !Array.isArray(value);
    default: return false;
  }
}

function resolveRef(root, ref) {
  if (typeof ref !== "string" || !ref.startsWith("#")) throw new Error("non-local $ref");
  if (ref === "#") return root;
  if (!ref.startsWith("#/")) throw new Error("non-local $ref");
  let node = root;
  for (const raw of ref.slice(2).split("/")) {
    const part = decodeURIComponent(raw).replace(/~1/g, "/").replace(/~0/g, "~");
    if (!node || typeof node !== "object" || !(part in node)) throw new Error(`unresolved $ref ${ref}`);
    node = node[part];
  }
  return node;
}

// The argument errors ("path: reason"), at most 12; empty when the value passes.
export function validate(schema, value) {
  const errors = [];
  const check = (node, v, at, depth) => {
    if (errors.length >= MAX_ERRORS) return;
    const add = (reason) => errors.length < MAX_ERRORS && errors.push(`${at}: ${reason}`);
    if (depth > MAX_DEPTH) return add("nesting deeper than 64");
    if (node === true || node === undefined) return;
    if (node === false) return add("no value is allowed");
    if (!node || typeof node !== "object") return;
    if (node.$ref !== undefined) {
      let target;
      try {
        target = resolveRef(schema, node.$ref);
      } catch (error) {
        return add(error.message);
      }
      check(target, v, at, depth + 1);
    }
    const sub = (s, val) => {
      const saved = errors.length;
      check(s, val, at, depth + 1);
      const ok = errors.length === saved;
      errors.length = saved;
      return ok;
    };
    if (node.type !== undefined) {
      const types = Array.isArray(node.type) ? node.type : [node.type];
      if (!types.some((t) => typeMatches(t, v))) return add(`expected ${types.join(" or ")}`);
    }
    if (node.enum !== undefined && !node.enum.some((e) => json(e) === json(v))) add("not one of the allowed values");
    if (node.const !== undefined && json(node.const) !== json(v)) add("not the required value");
    if (node.anyOf && !node.anyOf.some((s) => sub(s, v))) add("matches none of anyOf");
    if (node.oneOf && node.oneOf.filter((s) => sub(s, v)).length !== 1) add("must match exactly one of oneOf");
    for (const s of node.allOf ?? []) check(s, v, at, depth + 1);
    if (node.not !== undefined && sub(node.not, v)) add("matches a forbidden schema");
    if (node.if !== undefined) {
      if (sub(node.if, v)) { if (node.then !== undefined) check(node.then, v, at, depth + 1); }
      else if (node.else !== undefined) check(node.else, v, at, depth + 1);
    }
    if (typeof v === "string") {
      const n = codePoints(v);
      if (node.minLength !== undefined && n < node.minLength) add(`shorter than ${node.minLength}`);
      if (node.maxLength !== undefined && n > node.maxLength) add(`longer than ${node.maxLength}`);
      if (node.pattern !== undefined) {
        let re;
        try {
          re = new RegExp(node.pattern, "u");
        } catch {
          return add("invalid pattern");
        }
        if (!re.test(v)) add("does not match the pattern");
      }
    }
    if (typeof v === "number") {
      if (node.minimum !== undefined && v < node.minimum) add(`below ${node.minimum}`);
      if (node.maximum !== undefined && v > node.maximum) add(`above ${node.maximum}`);
      if (node.exclusiveMinimum !== undefined && v <= node.exclusiveMinimum) add(`not above ${node.exclusiveMinimum}`);
      if (node.exclusiveMaximum !== undefined && v >= node.exclusiveMaximum) add(`not below ${node.exclusiveMaximum}`);
      if (node.multipleOf !== undefined) {
        const q = v / node.multipleOf;
        if (Math.abs(q - Math.round(q)) * node.multipleOf > 1e-10) add(`not a multiple of ${node.multipleOf}`);
      }
    }
    if (Array.isArray(v)) {
      if (node.minItems !== undefined && v.length < node.minItems) add(`fewer than ${node.minItems} items`);
      if (node.maxItems !== undefined && v.length > node.maxItems) add(`more than ${node.maxItems} items`);
      if (node.uniqueItems === true && new Set(v.map(json)).size !== v.length) add("items are not unique");
      const prefix = node.prefixItems ?? [];
      v.forEach((item, i) => {
        if (i < prefix.length) check(prefix[i], item, `${at}[${i}]`, depth + 1);
        else if (node.items !== undefined && !Array.isArray(node.items)) check(node.items, item, `${at}[${i}]`, depth + 1);
        else if (Array.isArray(node.items) && i < node.items.length) check(node.items[i], item, `${at}[${i}]`, depth + 1);
        else if (Array.isArray(node.items) && node.additionalItems !== undefined) check(node.additionalItems, item, `${at}[${i}]`, depth + 1);
      });
      if (node.contains !== undefined && !v.some((item) => sub(node.contains, item))) add("contains no matching item");
    }
    if (typeMatches("object", v)) {
      for (const name of node.required ?? []) if (!Object.hasOwn(v, name)) add(`${name} is required`);
      const props = node.properties ?? {};
      for (const [name, item] of Object.entries(v)) {
        if (Object.hasOwn(props, name)) check(props[name], item, `${at}.${name}`, depth + 1);
        else if (node.additionalProperties === false) add(`${name} is not allowed`);
        else if (node.additionalProperties && typeof node.additionalProperties === "object") check(node.additionalProperties, item, `${at}.${name}`, depth + 1);
      }
    }
  };
  check(schema, value, "$", 0);
  return errors.slice(0, MAX_ERRORS);
}
