// Writes the mixed-script test corpus, testdata/tokenizers/corpus.json: hand-picked strings
// followed by seeded random mixtures of them. Deterministic; rerun after editing the lists.
//   node scripts/tokenizers/make_corpus.mjs
import path from "node:path";
import { fileURLToPath } from "node:url";
import { writeFileAtomic } from "./common.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");

const english = [
  "Hello, world!", "The quick brown fox jumps over the lazy dog.", "I don't think they'll come, but we're ready.",
  "It's 3.14159 or about 22/7.", "Call me at 555-0123 before 9:30 a.m.", "1,000,000 dollars (roughly $1M).",
  "She said: \"Never again.\"", "Wait... what?!", "e-mail: someone@example.com", "https://example.org/path?q=1&r=two#frag",
  "snake_case and camelCase and kebab-case", "C++ templates <T> and std::vector<int>", "for (int i = 0; i < n; ++i) { x[i] *= 2; }",
  "def f(x):\n    return x ** 2\n", "The year 2024 had 366 days.", "UPPER lower MiXeD", "a", "I", "ok", "Mr. Smith's dog's bone.",
  "rock 'n' roll", "Yes!!! No??? Maybe...", "tl;dr: read the docs", "#hashtag @mention $TICKER %percent", "x^2 + y^2 = z^2",
  "supercalifragilisticexpialidocious", "antidisestablishmentarianism is a long word", "Um, uh, I I mean, you know, like...",
  "well, I—I don’t know…", "Is it 3.5? Yes.", "“Curly quotes” and ‘single ones’", "tab\tseparated\tvalues", "semi;colon:colon",
];
const accents = [
  "café", "naïve résumé", "Ångström", "Zürich und Köln", "São Paulo", "crème brûlée", "cafe\u0301 (decomposed)", "ÉCOLE NORMALE",
  "İstanbul", "Straße", "ΟΔΥΣΣΕΥΣ", "Tiếng Việt có dấu", "Łódź", "façade", "piñata jalapeño", "Ærøskøbing", "ﬁnancial ligature",
  "Привет, мир!", "Ελληνικά γράμματα", "español: ¿Qué tal? ¡Bien!", "Dvořák", "ångström ÅNGSTRÖM",
];
const cjk = [
  "你好，世界", "日本語のテキストです。", "한국어 문장입니다", "AI人工智能和机器学习", "ＡＢＣ１２３ fullwidth", "東京タワー", "中文English混合",
  "我爱北京天安门", "カタカナとひらがな", "漢字", "「括弧」と『二重括弧』", "半角ｶﾀｶﾅ", "𠀀𠀁 rare ideographs", "こんにちは世界",
];
const emoji = [
  "👋 hello", "👨‍👩‍👧‍👦 family", "🇫🇷🇩🇪 flags", "❤️ love", "👍🏽 thumbs", "🎉🎉🎉", "smile 😀 and cry 😢", "🤖 robot 🦀 crab",
  "♪ music ♫", "★☆✓✗", "emoji😀attached", "🏳️‍🌈",
];
const whitespace = [
  "a  b", "a   b", "  leading spaces", "trailing spaces  ", "\t\ttabs", "line\nbreak", "windows\r\nline", "many\n\n\nnewlines",
  " ", "   ", "\n", "\u00a0non-breaking", "ideographic\u3000space", "mixed \t \n whitespace", "word  \n  word", "end with newline\n",
  "  ", "x \u2003 em space",
];
const special = [
  "<|endoftext|>", "Hello<|endoftext|>world", "before <|endoftext|> after", "<|endoftext|><|endoftext|>", "< | endoftext | >",
  "[CLS] hello [SEP]", "[MASK] is masked", "a[MASK]b", "[cls] lower", "<bos>text", "<start_of_turn>user\nHi there<end_of_turn>\n",
  "<pad><eos>", "<unk>", "<unused0> and <unused99>", "<b>bold</b> and <i>italic</i>", "<table><tr><td>cell</td></tr></table>",
  "[SPACE] token", "<|startoftranscript|><|en|>", "<start_of_image>", "<mask>",
];
const other = [
  "مرحبا بالعالم", "שלום עולם", "नमस्ते दुनिया", "สวัสดีครับ", "ქართული", "Հայերեն", "ᚠᚢᚦᚨᚱᚲ runes", "zero\u200bwidth", "soft\u00adhyphen",
  "control\u0007bell", "nul\u0000char", "replacement \ufffd char", "x".repeat(120), "ab".repeat(80), "ü".repeat(60), "1234567890".repeat(5),
  "-- --- ---- ((( ))) [[ ]]", "<<>> <<<>>>", "--", "♪♪♪",
  "\ufeffBOM start", "next\u0085line", "v\u000btab", "f\u000cfeed", "l\u2028sep", "\u0301combining first", "Ⅻ roman",
  "٣ arabic digit", "²³ superscripts", "ß SS ǅ", "ΣΑΣ σας", "\u0001\u0002 controls", "<0x41> literal", "x▁▁y literal",
];

const hand = [...english, ...accents, ...cjk, ...emoji, ...whitespace, ...special, ...other];

// mulberry32: a small seeded generator, so the corpus is the same on every run.
function rng(seed) {
  return () => {
    seed |= 0;
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = rng(20241226);
const pick = (list) => list[Math.floor(random() * list.length)];
const separators = [" ", "  ", "", "\n", ", ", " - ", "\t", "   ", ". "];
const mixed = [];
while (mixed.length < 200) {
  const n = 2 + Math.floor(random() * 4);
  let s = "";
  for (let i = 0; i < n; ++i) {
    if (i > 0) s += pick(separators);
    s += pick(pick([english, accents, cjk, emoji, whitespace, special, other]));
  }
  if (s.length <= 400) mixed.push(s);
}

const corpus = [...hand, ...mixed];
writeFileAtomic(path.join(root, "testdata", "tokenizers", "corpus.json"), JSON.stringify(corpus, null, 0).replace(/","/g, '",\n"') + "\n");
console.log(`corpus: ${corpus.length} strings`);
