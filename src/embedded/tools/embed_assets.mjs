#!/usr/bin/env node
// Turns the front-end build output into the embedded asset table: every file Brotli-compressed
// (22-bit window, identical files stored once) into one blob, and a generated C++ file with
// the perfect-hash index, the script digests of the content security policy and the
// per-page digests.
//
//   node embed_assets.mjs --dist <folder> --out <folder>
//
// Writes <out>/embedded_assets.bin and <out>/embedded_assets.cpp. The hash must stay the
// same as phf_hash() in src/asset_table.cpp. Each distinct file is compressed once per content
// digest and kept in <out>/compressed/, so files that do not change (the globe engine's) cost
// nothing on the next build. The files are compressed side by side on libuv's thread pool
// (UV_THREADPOOL_SIZE threads, 4 unless set), the largest first.
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { brotliCompress, constants } from "node:zlib";

const LAMBDA = 5; // keys per displacement bucket
const MASK64 = (1n << 64n) - 1n;

function fail(message) {
  console.error(`embed_assets: ${message}`);
  process.exit(1);
}

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i];
    if (!name.startsWith("--") || i + 1 >= argv.length) fail(`bad argument ${name}`);
    args[name.slice(2)] = argv[i + 1];
  }
  if (!args.dist || !args.out) fail("usage: embed_assets.mjs --dist <folder> --out <folder>");
  return args;
}

function listFiles(root, prefix = "") {
  const files = [];
  for (const entry of readdirSync(join(root, prefix), { withFileTypes: true })) {
    const relative = prefix ? `${prefix}/${entry.name}` : entry.name;
    if (entry.isDirectory()) files.push(...listFiles(root, relative));
    else if (entry.isFile()) files.push(relative);
  }
  return files;
}

function mix64(value) {
  let z = value & MASK64;
  z = ((z ^ (z >> 30n)) * 0xbf58476d1ce4e5b9n) & MASK64;
  z = ((z ^ (z >> 27n)) * 0x94d049bb133111ebn) & MASK64;
  return z ^ (z >> 31n);
}

// FNV-1a over the key's bytes, seeded, then two finalisations for the three hash values.
function phfHash(bytes, key) {
  let h = 0xcbf29ce484222325n ^ key;
  for (const byte of bytes) {
    h ^= BigInt(byte);
    h = (h * 0x100000001b3n) & MASK64;
  }
  const a = mix64(h);
  const b = mix64(a ^ 0x9e3779b97f4a7c15n);
  return { g: Number(a >> 32n), f1: Number(a & 0xffffffffn), f2: Number(b & 0xffffffffn) };
}

function slotOf(hash, d1, d2, length) {
  return ((Math.imul(hash.f1, d1) + d2 + hash.f2) >>> 0) % length;
}

// Hash and displace: buckets, largest first, each get the first (d1, d2) that puts all
// their keys into free slots. Returns null when this key does not work out.
function buildIndex(keys, key) {
  const length = keys.length;
  const hashes = keys.map((k) => phfHash(Buffer.from(k, "utf8"), key));
  const bucketCount = Math.max(1, Math.ceil(length / LAMBDA));
  const buckets = Array.from({ length: bucketCount }, (_, index) => ({ index, keys: [] }));
  hashes.forEach((hash, i) => buckets[hash.g % bucketCount].keys.push(i));
  buckets.sort((a, b) => b.keys.length - a.keys.length || a.index - b.index);

  const slots = new Array(length).fill(-1);
  const displacements = new Array(bucketCount).fill(null).map(() => [0, 0]);
  for (const bucket of buckets) {
    if (bucket.keys.length === 0) continue;
    let placed = false;
    search: for (let d1 = 0; d1 < length; d1++) {
      for (let d2 = 0; d2 < length; d2++) {
        const taken = new Set();
        let ok = true;
        for (const i of bucket.keys) {
          const slot = slotOf(hashes[i], d1, d2, length);
          if (slots[slot] !== -1 || taken.has(slot)) {
            ok = false;
            break;
          }
          taken.add(slot);
        }
        if (!ok) continue;
        for (const i of bucket.keys) slots[slotOf(hashes[i], d1, d2, length)] = i;
        displacements[bucket.index] = [d1, d2];
        placed = true;
        break search;
      }
    }
    if (!placed) return null;
  }
  return { slots, displacements };
}

function buildIndexes(tables) {
  for (let attempt = 1n; attempt < 1000n; attempt++) {
    const key = mix64(attempt * 0x9e3779b97f4a7c15n);
    const built = tables.map((keys) => buildIndex(keys, key));
    if (built.every(Boolean)) return { key, indexes: built };
  }
  return fail("no hash key gives a perfect index");
}

function sha256(bytes) {
  return createHash("sha256").update(bytes).digest();
}

function digestSource(bytes) {
  return `'sha256-${sha256(bytes).toString("base64")}'`;
}

// Inline script elements of a page need their own digests; external ones are covered by
// the script digests.
function inlineScriptDigests(html) {
  const digests = [];
  const pattern = /<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi;
  for (const match of html.matchAll(pattern)) {
    if (/\bsrc\s*=/i.test(match[1])) continue;
    digests.push(digestSource(Buffer.from(match[2], "utf8")));
  }
  return digests;
}

const brotli = promisify(brotliCompress);
function compress(bytes) {
  return brotli(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: bytes.length > 4 * 1024 * 1024 ? 9 : 11,
      [constants.BROTLI_PARAM_LGWIN]: 22,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
}

function cppString(text) {
  return JSON.stringify(text); // the paths and digests are plain ASCII-safe JSON strings
}

function writeIfChanged(path, content) {
  let old = null;
  try {
    old = readFileSync(path);
  } catch {
    old = null;
  }
  const next = Buffer.isBuffer(content) ? content : Buffer.from(content, "utf8");
  if (old && old.equals(next)) return;
  writeFileSync(`${path}.tmp`, next);
  renameSync(`${path}.tmp`, path);
}

const args = parseArgs(process.argv.slice(2));
const dist = resolve(args.dist);
const out = resolve(args.out);
mkdirSync(out, { recursive: true });

const paths = listFiles(dist)
  .map((relative) => `/${relative}`)
  .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
if (!paths.includes("/index.html")) fail(`${dist} has no index.html`);

// Compressed files by content digest, from earlier builds; those no longer used are removed.
const cacheDir = join(out, "compressed");
mkdirSync(cacheDir, { recursive: true });
const cacheUsed = new Set();
let compressedNow = 0;
// Names the settings of compress(): a change to them must change this too.
const COMPRESSION_TAG = "q11-q9-w22";
async function compressCached(bytes, digest) {
  const name = `${digest}.${COMPRESSION_TAG}.br`;
  const file = join(cacheDir, name);
  cacheUsed.add(name);
  if (existsSync(file)) return readFileSync(file);
  const compressed = await compress(bytes);
  compressedNow++;
  writeFileSync(`${file}.tmp`, compressed);
  renameSync(`${file}.tmp`, file);
  return compressed;
}

const files = paths.map((path) => {
  const bytes = readFileSync(join(dist, path.slice(1)));
  return { path, bytes, contentKey: sha256(bytes).toString("hex") };
});
const compressing = new Map(); // content digest -> its compressed bytes, once ready
for (const { bytes, contentKey } of [...files].sort((a, b) => b.bytes.length - a.bytes.length))
  if (!compressing.has(contentKey)) compressing.set(contentKey, compressCached(bytes, contentKey));
const compressedByKey = new Map(await Promise.all([...compressing].map(async ([key, done]) => [key, await done])));

const chunks = [];
const stored = new Map(); // content digest -> {offset, size}
let blobSize = 0;
const assets = [];
const scriptDigests = new Set();
const pages = [];
for (const { path, bytes, contentKey } of files) {
  let range = stored.get(contentKey);
  if (!range) {
    const compressed = compressedByKey.get(contentKey);
    range = { offset: blobSize, size: compressed.length };
    chunks.push(compressed);
    blobSize += compressed.length;
    stored.set(contentKey, range);
  }
  assets.push({ path, ...range });
  if (path.endsWith(".js")) scriptDigests.add(digestSource(bytes));
  if (path.endsWith(".html")) pages.push({ path, digests: inlineScriptDigests(bytes.toString("utf8")) });
}
if (blobSize > 0xffffffff) fail("the compressed front end exceeds 4 GiB");

const { key, indexes } = buildIndexes([assets.map((a) => a.path), pages.map((p) => p.path)]);
const [assetIndex, pageIndex] = indexes;
const blob = Buffer.concat(chunks);
const blobDigest = sha256(blob).toString("hex");
const blobPath = join(out, "embedded_assets.bin");
if (/["\\\n]/.test(blobPath)) fail(`unusable output folder ${out}`);

const lines = [];
lines.push("// Generated by src/embedded/tools/embed_assets.mjs from the front-end build. Do not edit.");
lines.push('#include "tellan/embedded/asset_table.hpp"');
lines.push("");
lines.push("// The compressed files, one blob in read-only data.");
lines.push("asm(");
lines.push('    ".section .rodata\\n"');
lines.push('    ".balign 16\\n"');
lines.push('    ".global tellan_embedded_asset_blob\\n"');
lines.push('    "tellan_embedded_asset_blob:\\n"');
lines.push(`    "# content ${blobDigest}\\n"`);
lines.push(`    ".incbin \\"${blobPath}\\"\\n"`);
lines.push('    ".previous\\n");');
lines.push('extern "C" const unsigned char tellan_embedded_asset_blob[];');
lines.push("");
lines.push("namespace tellan::embedded {");
lines.push("namespace {");
lines.push("");
lines.push(`constexpr std::uint64_t kHashKey = ${key}ull;`);
lines.push("");
lines.push("constexpr StoredAsset kAssets[] = {");
for (const slot of assetIndex.slots) {
  const asset = assets[slot];
  lines.push(`    {${cppString(asset.path)}, ${asset.offset}u, ${asset.size}u},`);
}
lines.push("};");
lines.push("");
lines.push("constexpr Displacement kAssetIndex[] = {");
for (const [d1, d2] of assetIndex.displacements) lines.push(`    {${d1}u, ${d2}u},`);
lines.push("};");
lines.push("");
if (scriptDigests.size > 0) {
  lines.push("constexpr std::string_view kScriptDigests[] = {");
  for (const digest of [...scriptDigests].sort()) lines.push(`    ${cppString(digest)},`);
  lines.push("};");
}
lines.push("");
pages.forEach((page, i) => {
  if (page.digests.length === 0) return;
  lines.push(`constexpr std::string_view kPageDigests${i}[] = {`);
  for (const digest of page.digests) lines.push(`    ${cppString(digest)},`);
  lines.push("};");
});
lines.push("constexpr PageDigests kPages[] = {");
for (const slot of pageIndex.slots) {
  const page = pages[slot];
  const list = page.digests.length === 0 ? "{}" : `kPageDigests${slot}`;
  lines.push(`    {${cppString(page.path)}, ${list}},`);
}
lines.push("};");
lines.push("");
lines.push("constexpr Displacement kPageIndex[] = {");
for (const [d1, d2] of pageIndex.displacements) lines.push(`    {${d1}u, ${d2}u},`);
lines.push("};");
lines.push("");
lines.push("}  // namespace");
lines.push("");
lines.push("AssetTable embedded_asset_table() {");
lines.push("    return AssetTable(AssetTableData{tellan_embedded_asset_blob, kAssets, kAssetIndex, kHashKey,");
lines.push(`                                     ${scriptDigests.size === 0 ? "{}" : "kScriptDigests"}, kPages, kPageIndex});`);
lines.push("}");
lines.push("");
lines.push("}  // namespace tellan::embedded");
lines.push("");

for (const name of readdirSync(cacheDir)) if (!cacheUsed.has(name)) rmSync(join(cacheDir, name), { force: true });

writeIfChanged(blobPath, blob);
writeIfChanged(join(out, "embedded_assets.cpp"), lines.join("\n"));
console.log(
  `embed_assets: ${assets.length} files, ${stored.size} stored (${compressedNow} compressed now), ${blob.length} bytes compressed, ${scriptDigests.size} script digests`,
);
