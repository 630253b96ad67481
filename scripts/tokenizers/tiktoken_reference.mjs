// Encodes every corpus string with js-tiktoken's GPT-2 ranks (the source the GPT-2 tokenizer.json
// is built from), special-token text allowed. Prints a JSON array of id arrays.
//   node scripts/tokenizers/tiktoken_reference.mjs <corpus.json>
import fs from "node:fs";
import { requireFromCache } from "./common.mjs";

const { Tiktoken } = requireFromCache("js-tiktoken/lite");
const ranks = requireFromCache("js-tiktoken/ranks/gpt2");
const encoder = new Tiktoken(ranks);
const corpus = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
process.stdout.write(JSON.stringify(corpus.map((text) => encoder.encode(text, "all"))));
