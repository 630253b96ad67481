// Runs the reference tokenizer (npm @lenml/tokenizers under node) over a corpus and prints, per
// string, the ids without and with special tokens, the two decodings of the framed ids, and the
// decodings of the first prefixes of the ids (which may end inside a character).
//   node scripts/tokenizers/reference.mjs <dir with tokenizer.json> <corpus.json> [name]
// With a name the output is the golden file's form: one case per line.
import fs from "node:fs";
import path from "node:path";
import { requireFromCache } from "./common.mjs";

const [dir, corpusPath, name] = process.argv.slice(2);
if (!dir || !corpusPath) {
  console.error("usage: reference.mjs <tokenizer dir> <corpus.json> [name]");
  process.exit(2);
}
const { TokenizerLoader } = requireFromCache("@lenml/tokenizers");
const tokenizerJSON = JSON.parse(fs.readFileSync(path.join(dir, "tokenizer.json"), "utf8"));
const configPath = path.join(dir, "tokenizer_config.json");
const tokenizerConfig = fs.existsSync(configPath) ? JSON.parse(fs.readFileSync(configPath, "utf8")) : {};
const tokenizer = TokenizerLoader.fromPreTrained({ tokenizerJSON, tokenizerConfig });
const corpus = JSON.parse(fs.readFileSync(corpusPath, "utf8"));

// The reference refuses to decode an empty list; the empty text is what it stands for.
const decode = (ids, skip) => (ids.length === 0 ? "" : tokenizer.decode(ids, { skip_special_tokens: skip }));
const PREFIX_LIMIT = 24;

// A known fault of the reference: its BERT normalizer looks at UTF-16 units, so it never puts
// spaces around the CJK ideographs beyond the Basic Multilingual Plane (U+20000 and up) as it
// does around the others. For BERT-normalized tokenizers the reference is given the text with
// those spaces already in place, which is what a correct normalizer makes of it.
const normalizers = (n) => (!n ? [] : n.type === "Sequence" ? n.normalizers.flatMap(normalizers) : [n]);
const spacesCjk = normalizers(tokenizerJSON.normalizer).some((n) => n.type === "BertNormalizer" && n.handle_chinese_chars !== false);
const ASTRAL_CJK = /[\u{20000}-\u{2A6DF}\u{2A700}-\u{2B73F}\u{2B740}-\u{2B81F}\u{2B820}-\u{2CEAF}\u{2F800}-\u{2FA1F}]/gu;

// Another: the reference's regular expressions count U+FEFF as white space (JavaScript's \\s does),
// where Unicode, and the byte-level split pattern as these files mean it, do not. For byte-level
// tokenizers such cases are marked and their ids are not compared; their decodings still are.
const byteLevel = JSON.stringify(tokenizerJSON.pre_tokenizer ?? null).includes('"ByteLevel"');

const cases = corpus.map((text) => {
  let input = text;
  if (spacesCjk) input = text.replace(ASTRAL_CJK, (c) => ` ${c} `);
  const ids = tokenizer.encode(input, { add_special_tokens: false });
  const framed = tokenizer.encode(input, { add_special_tokens: true });
  const out = { text, ids, framed, decoded: decode(framed, false), decoded_skip: decode(framed, true) };
  if (input !== text) out.reference_input = input;
  if (byteLevel && text.includes("\ufeff")) out.reference_fault = "U+FEFF counted as white space";
  if (/[^\x00-\x7f]/.test(text)) {
    out.prefixes = [];
    for (let n = 1; n <= Math.min(ids.length, PREFIX_LIMIT); ++n) out.prefixes.push(decode(ids.slice(0, n), false));
  }
  return out;
});

if (name) {
  process.stdout.write(`{"name":${JSON.stringify(name)},"cases":[\n`);
  process.stdout.write(cases.map((c) => JSON.stringify(c)).join(",\n"));
  process.stdout.write("\n]}\n");
} else {
  process.stdout.write(JSON.stringify({ cases }));
}
