// Shared by the tokenizer test-data scripts: where the registry packages live and the byte
// alphabet of byte-level BPE vocabularies.
import path from "node:path";
import os from "node:os";
import fs from "node:fs";
import { createRequire } from "node:module";

export const cacheDir =
  process.env.FENDRA_TESTDATA_CACHE || path.join(os.homedir(), ".cache", "fendra-testdata");
export const nodeModules = path.join(cacheDir, "npm", "node_modules");
export const requireFromCache = createRequire(path.join(nodeModules, "noop.js"));

// Byte -> printable stand-in character, as byte-level BPE vocabularies spell bytes.
export const BYTE_TO_CHAR = (() => {
  const map = new Array(256);
  let n = 0;
  for (let b = 0; b < 256; ++b) {
    const printable = (b >= 0x21 && b <= 0x7e) || (b >= 0xa1 && b <= 0xac) || (b >= 0xae && b <= 0xff);
    map[b] = String.fromCodePoint(printable ? b : 256 + n++);
  }
  return map;
})();

export function bytesToVocabText(bytes) {
  let s = "";
  for (const b of bytes) s += BYTE_TO_CHAR[b];
  return s;
}

// Writes through a temporary beside the target, so a reader never sees half a file.
export function writeFileAtomic(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const tmp = `${file}.tmp-${process.pid}`;
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, file);
}
