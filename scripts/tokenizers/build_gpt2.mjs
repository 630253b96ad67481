// Builds a GPT-2 byte-level BPE tokenizer.json (and a tokenizer_config.json) from the GPT-2
// rank table of the npm package js-tiktoken.
//   node scripts/tokenizers/build_gpt2.mjs <output dir>
// The vocabulary ids are the ranks. The merge list is recovered from the ranks: a token of rank r
// is the merge of the two parts that byte-pair encoding with the ranks below r leaves of it.
import path from "node:path";
import { requireFromCache, bytesToVocabText, writeFileAtomic } from "./common.mjs";

const outDir = process.argv[2];
if (!outDir) {
  console.error("usage: build_gpt2.mjs <output dir>");
  process.exit(2);
}

const ranks = requireFromCache("js-tiktoken/ranks/gpt2");
const tokens = []; // rank -> bytes
for (const line of ranks.bpe_ranks.split("\n").filter(Boolean)) {
  const [, offsetText, ...encoded] = line.split(" ");
  const offset = Number.parseInt(offsetText, 10);
  encoded.forEach((b64, i) => {
    tokens[offset + i] = [...Buffer.from(b64, "base64")];
  });
}
const rankOf = new Map(tokens.map((bytes, rank) => [bytes.join(","), rank]));

function partsBelow(bytes, limit) {
  let parts = bytes.map((b) => [b]);
  for (;;) {
    let best = -1;
    let bestRank = Infinity;
    for (let i = 0; i + 1 < parts.length; ++i) {
      const r = rankOf.get([...parts[i], ...parts[i + 1]].join(","));
      if (r !== undefined && r < limit && r < bestRank) {
        bestRank = r;
        best = i;
      }
    }
    if (best < 0) return parts;
    parts.splice(best, 2, [...parts[best], ...parts[best + 1]]);
  }
}

const vocab = {};
const merges = [];
tokens.forEach((bytes, rank) => {
  vocab[bytesToVocabText(bytes)] = rank;
  if (bytes.length < 2) return;
  const parts = partsBelow(bytes, rank);
  if (parts.length !== 2) throw new Error(`rank ${rank} does not split into two parts`);
  merges.push(`${bytesToVocabText(parts[0])} ${bytesToVocabText(parts[1])}`);
});
const eot = ranks.special_tokens["<|endoftext|>"];
vocab["<|endoftext|>"] = eot;

const tokenizer = {
  version: "1.0",
  truncation: null,
  padding: null,
  added_tokens: [
    { id: eot, content: "<|endoftext|>", single_word: false, lstrip: false, rstrip: false, normalized: true, special: true },
  ],
  normalizer: null,
  pre_tokenizer: { type: "ByteLevel", add_prefix_space: false, trim_offsets: true, use_regex: true },
  post_processor: { type: "ByteLevel", add_prefix_space: true, trim_offsets: false, use_regex: true },
  decoder: { type: "ByteLevel", add_prefix_space: true, trim_offsets: true, use_regex: true },
  model: {
    type: "BPE", dropout: null, unk_token: null, continuing_subword_prefix: "", end_of_word_suffix: "",
    fuse_unk: false, byte_fallback: false, vocab, merges,
  },
};
const config = {
  tokenizer_class: "GPT2Tokenizer",
  bos_token: "<|endoftext|>",
  eos_token: "<|endoftext|>",
  unk_token: "<|endoftext|>",
  clean_up_tokenization_spaces: false,
  model_max_length: 1024,
};
writeFileAtomic(path.join(outDir, "tokenizer.json"), JSON.stringify(tokenizer));
writeFileAtomic(path.join(outDir, "tokenizer_config.json"), JSON.stringify(config, null, 2) + "\n");
console.log(`gpt2: ${tokens.length} ranks, ${merges.length} merges -> ${outDir}`);
