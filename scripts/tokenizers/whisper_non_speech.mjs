// The non-speech token list of a Whisper tokenizer.json, derived with the reference tokenizer
// (npm @lenml/tokenizers) by the rule the engine's decoding follows: the first id of " -" and
// " '", then for each symbol (and each music sign) the first id of the symbol alone and of a blank
// followed by it, when that encoding is one token (or the symbol is a music sign). Prints the
// ascending id list as JSON.
//   node scripts/tokenizers/whisper_non_speech.mjs <dir with tokenizer.json>
import fs from "node:fs";
import path from "node:path";
import { requireFromCache } from "./common.mjs";

const dir = process.argv[2];
const { TokenizerLoader } = requireFromCache("@lenml/tokenizers");
const tokenizerJSON = JSON.parse(fs.readFileSync(path.join(dir, "tokenizer.json"), "utf8"));
const tokenizer = TokenizerLoader.fromPreTrained({ tokenizerJSON, tokenizerConfig: {} });
const encode = (t) => tokenizer.encode(t, { add_special_tokens: false });

const symbols = [..."\"#()*+/:;<=>@[\\]^_`{|}~「」『』"].concat(
  ["<<", ">>", "<<<", ">>>", "--", "---", "-(", "-[", "('", "(\"", "((", "))", "(((", ")))", "[[", "]]", "{{",
   "}}", "♪♪", "♪♪♪"]);
const music = [..."♩♪♫♬♭♮♯"];
const ids = new Set();
for (const t of [" -", " '"]) {
  const e = encode(t);
  if (e.length > 0) ids.add(e[0]);
}
for (const [list, isMusic] of [[symbols, false], [music, true]]) {
  for (const s of list) {
    for (const t of [s, " " + s]) {
      const e = encode(t);
      if (e.length === 1 || (isMusic && e.length > 0)) ids.add(e[0]);
    }
  }
}
console.log(JSON.stringify([...ids].sort((a, b) => a - b)));
