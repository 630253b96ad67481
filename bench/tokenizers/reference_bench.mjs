// Times the reference tokenizer (npm @lenml/tokenizers) encoding one text, for the native
// benchmark to compare against in the same run. Prints one JSON line.
//   node reference_bench.mjs <tokenizer dir> <text file> <runs>
import fs from "node:fs";
import path from "node:path";
import os from "node:os";
import { createRequire } from "node:module";

const [dir, textFile, runsText] = process.argv.slice(2);
const cache = process.env.FENDRA_TESTDATA_CACHE || path.join(os.homedir(), ".cache", "fendra-testdata");
const require = createRequire(path.join(cache, "npm", "node_modules", "noop.js"));
const { TokenizerLoader } = require("@lenml/tokenizers");
const read = (f) => (fs.existsSync(f) ? JSON.parse(fs.readFileSync(f, "utf8")) : {});
const tokenizer = TokenizerLoader.fromPreTrained({
  tokenizerJSON: read(path.join(dir, "tokenizer.json")),
  tokenizerConfig: read(path.join(dir, "tokenizer_config.json")),
});
const text = fs.readFileSync(textFile, "utf8");
const runs = Number.parseInt(runsText ?? "20", 10);

const time = () => {
  const t0 = process.hrtime.bigint();
  const ids = tokenizer.encode(text, { add_special_tokens: false });
  return [Number(process.hrtime.bigint() - t0) / 1e6, ids.length];
};
const [firstMs, count] = time();
const times = [];
for (let i = 0; i < runs; ++i) times.push(time()[0]);
times.sort((a, b) => a - b);
console.log(JSON.stringify({ first_ms: firstMs, median_ms: times[Math.floor(times.length / 2)], ids: count }));
