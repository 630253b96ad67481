#!/usr/bin/python3
"""Mixed-script strings and their basic normalised forms computed with Python's unicodedata and
the normaliser's character classes written out: the reference of morvel/normalizer's basic
normaliser. Code points Python's Unicode data does not know are left out. Prints one JSON object
per line: {"text": ..., "diacritics_removed": ..., "diacritics_kept": ...}.

    /usr/bin/python3 scripts/golden/morvel_normalizer_reference.py [--cases 300] [--seed 5]
"""

import argparse
import json
import random
import re
import unicodedata

WHITE_SPACE = set(chr(c) for c in list(range(0x9, 0xE)) + [0x20, 0x85, 0xA0, 0x1680] + list(range(0x2000, 0x200B))
                  + [0x2028, 0x2029, 0x202F, 0x205F, 0x3000])
REPLACEMENTS = {"œ": "oe", "Œ": "OE", "ø": "o", "Ø": "O", "æ": "ae", "Æ": "AE", "ß": "ss", "ẞ": "SS", "đ": "d",
                "Đ": "D", "ð": "d", "Ð": "D", "þ": "th", "Þ": "th", "ł": "l", "Ł": "L"}
WS = "[" + "".join(re.escape(c) for c in sorted(WHITE_SPACE)) + "]+"


def is_symbol(c):
    o = ord(c)
    return (0x21 <= o <= 0x2F or 0x3A <= o <= 0x40 or 0x5B <= o <= 0x60 or 0x7B <= o <= 0x7E
            or 0x2000 <= o <= 0x20CF or 0x2100 <= o <= 0x2BFF)


def is_mark(c):
    o = ord(c)
    return (0x300 <= o <= 0x36F or 0x1AB0 <= o <= 0x1AFF or 0x1DC0 <= o <= 0x1DFF or 0x20D0 <= o <= 0x20FF
            or 0xFE20 <= o <= 0xFE2F)


def basic(text, remove_diacritics):
    s = text.lower()
    s = re.sub(r"[<\[][^>\]]*[>\]]", "", s)
    s = re.sub(r"\(([^)]+?)\)", "", s)
    if remove_diacritics:
        out = []
        for c in unicodedata.normalize("NFKD", s):
            if c in REPLACEMENTS:
                out.append(REPLACEMENTS[c])
            elif is_mark(c):
                continue
            elif is_symbol(c):
                out.append(" ")
            else:
                out.append(c)
        s = "".join(out)
    else:
        s = "".join(" " if is_symbol(c) else c for c in unicodedata.normalize("NFKC", s))
    b, e = 0, len(s)
    while b < e and s[b] in WHITE_SPACE:
        b += 1
    while e > b and s[e - 1] in WHITE_SPACE:
        e -= 1
    return re.sub(WS, " ", s[b:e])


POOL = (list("abcXYZ  \t\n.,;!?()[]<>-'\"$%€£¢½™") + list("ÀÉÎõüçñÅØßæœŒÞþðĐđŁł") + list("ΑΣσςΩ αβγ")
        + list("Привет мир") + list("中文字日本語カタカナ한국어") + list("عربي שלום हिन्दी ไทย")
        + ["\u0301", "\u0308", "\u200b", "\u00a0", "\u2003", "\u3000", "\u2028", "\u2122", "\u2153", "\ufb01",
           "\u2460", "\u24b6", "\u2190", "\u2500", "\U0001F600", "\U0001D400", "\u0130", "\u1e9e", "\uff21", "\u2044"])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cases", type=int, default=300)
    p.add_argument("--seed", type=int, default=5)
    a = p.parse_args()
    rng = random.Random(a.seed)
    for _ in range(a.cases):
        text = "".join(rng.choice(POOL) for _ in range(rng.randint(0, 30)))
        if rng.random() < 0.3:
            text += chr(rng.randint(0x20, 0x2FFF))
        if any(unicodedata.category(c) in ("Cn", "Cs") for c in text):
            continue
        print(json.dumps({"text": text, "diacritics_removed": basic(text, True), "diacritics_kept": basic(text, False)},
                         ensure_ascii=False))


if __name__ == "__main__":
    main()
