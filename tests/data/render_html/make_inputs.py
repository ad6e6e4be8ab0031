#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the input conversations of the HTML golden pages (input/*.json).

Each input holds the renderer arguments, the page style and the messages.
Pictures are small PNGs drawn here, so the pages work offline.
"""
import base64
import json
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png(w, h, c1, c2, stripes=False):
    rows = []
    for y in range(h):
        row = bytearray([0])
        for x in range(w):
            t = (x + y) / (w + h)
            if stripes and (x // 12) % 2:
                t = 1 - t
            row += bytes(int(c1[i] + (c2[i] - c1[i]) * t) for i in range(3))
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    return "data:image/png;base64," + base64.b64encode(data).decode()


def b64json(obj):
    return base64.b64encode(json.dumps(obj, ensure_ascii=False).encode()).decode()


def img(uri, alt="", title="", gen=False, inline=False, render_as=""):
    return {"alt": alt, "src": "", "data_uri": uri, "title": title, "img_ref": "", "inline": inline, "gen": gen,
            "render_as": render_as}


def msg(role, text, code=None, images=None, display_role=None, attachment_only=False):
    m = {"role": role, "text": text, "msg_id": None, "code_blocks": code or []}
    if images:
        m["image_blocks"] = images
    if display_role:
        m["display_role"] = display_role
    if attachment_only:
        m["attachment_only"] = True
    return m


def code(body, lang=""):
    return {"body": body, "lang": lang}


def write(name, messages, title="Sample conversation", style="modern", font="", tags="", temporary=False,
          url="https://claude.ai/chat/0f2b6c1e-1234-4cde-9abc-def012345678"):
    doc = {"title": title, "url": url, "ts": "2024-06-01 12:34:56", "tags": tags, "is_temporary_chat": temporary,
           "style": style, "font": font, "messages": messages}
    with open(os.path.join(HERE, "input", name + ".json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=1)
        f.write("\n")


PY = '''import asyncio

async def fetch(url: str, retries: int = 3) -> bytes:
    """Fetch a page, retrying on failure."""
    for attempt in range(retries):
        try:
            return await client.get(url, timeout=10)  # may raise
        except TimeoutError:
            await asyncio.sleep(2 ** attempt)
    raise RuntimeError(f"gave up on {url}")
'''
JS = '''const total = items.filter((x) => x.price > 100).reduce((a, b) => a + b.price, 0);
console.log(`total: ${total}`);'''
SQL = "SELECT name, COUNT(*) AS n\nFROM orders o JOIN users u ON u.id = o.user_id\nWHERE o.created_at > '2024-01-01'\nGROUP BY name ORDER BY n DESC;"
RUST = 'fn main() {\n    let mut v: Vec<u32> = (1..=10).collect();\n    v.retain(|x| x % 2 == 0);\n    println!("{:?}", v);\n}'
LONG = "echo " + " ".join(f"--option-{i}=value{i}" for i in range(40))

basic = [
    msg("user", "Markdown の表示を確認したいです。<b>太字タグ</b> & 記号も。"),
    msg("assistant", "## Overview\n\nHere is a **summary** with `inline code`, a [link](https://example.com/docs) and a bare address https://example.org/path?a=1&b=2.\n\n"
        "1. First step\n2. Second step with code:\n   [[LUDRA_CODE_BLOCK_0]]\n3. Third step\n\n"
        "> A quoted remark\n> spanning two lines\n\n| Name | 値 | Note |\n|---|:---:|---|\n| alpha | 1 | first |\n| ベータ | 2 | second ~~old~~ |\n\n"
        "[[LUDRA_CODE_BLOCK_1]]\n\n---\n\nDone. Use <b>x</b> & y.",
        code=[code(JS, "js"), code(PY, "python")]),
    msg("user", "ありがとう https://example.com/shared/page"),
    msg("tool", "Tool output:\n\n[[LUDRA_CODE_BLOCK_0]]", code=[code('{"ok": true, "items": [1, 2, 3]}', "json")]),
    msg("system", "The conversation was continued in a new session."),
    msg("user", "First part\n\n---\n\nSecond part with a script: <script>alert(1)</script>"),
]
write("basic", basic, title="Markdown の確認 <test>", tags="#demo #html")

code_heavy = [msg("user", "Show me the same thing in several languages.")]
langs = [(PY, "py"), (JS, "javascript"), (SQL, "sql"), (RUST, "rust"), ("package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println(\"hi\")\n}", "go"),
         ("#include <vector>\nint main() {\n  std::vector<int> v{1, 2, 3};\n  return v.size() > 2 ? 0 : 1;  // ok\n}", "cpp"),
         ("name: build\non: [push]\njobs:\n  test:\n    runs-on: ubuntu-latest", "yaml"), (LONG, "bash"),
         ("const x = 1;", "zig"), ("plain words only", ""), ("<div class=\"card\">\n  <p>Hello &amp; welcome</p>\n</div>", "html"),
         ("--- a/x.txt\n+++ b/x.txt\n@@ -1 +1 @@\n-old\n+new", "diff")]
text = "\n\n".join(f"### {lang or 'no language'}\n\n[[LUDRA_CODE_BLOCK_{i}]]" for i, (_, lang) in enumerate(langs))
code_heavy.append(msg("assistant", text, code=[code(b, l) for b, l in langs]))
code_heavy.append(msg("user", "And in my own message:\n[[LUDRA_CODE_BLOCK_0]]\nthat is all", code=[code("x = [i * 2 for i in range(10)]", "python")]))
write("code_heavy", code_heavy, title="Code in many languages")

jp = [
    msg("user", "東京の観光スポットを教えてください。できれば季節ごとに。"),
    msg("assistant", "# 東京の観光スポット\n\n季節ごとのおすすめを紹介します。詳細は公式サイトhttps://www.gotokyo.org/jp/を参照してください。\n\n"
        "## 春 🌸\n\n- **上野公園**：約800本の桜が咲き誇ります。\n- **目黒川**：夜桜のライトアップが有名です。\n\n"
        "## 夏 🎆\n\n隅田川花火大会は毎年7月の最終土曜日に開催されます。とても長い一文を書いてみると、画面の幅に合わせて自然に折り返されるかどうかを確認できるはずです。\n\n"
        "| 季節 | スポット | 混雑度 | 備考 |\n|---|---|---|---|\n| 春 | 上野公園 | ★★★ | 花見の名所 |\n| 夏 | 隅田川 | ★★★★ | 花火大会 |\n| 秋 | 明治神宮外苑 | ★★ | イチョウ並木 |\n| 冬 | 丸の内 | ★★ | イルミネーション |\n\n"
        "| 路線 | 始発駅 | 終着駅 | 所要時間 | 運賃 | 本数（平日） | 備考 | 公式サイト |\n|---|---|---|---:|---:|---:|---|---|\n"
        "| 山手線 | 東京 | 東京 | 約60分 | 170円〜 | 約500本 | 環状運転 | https://www.jreast.co.jp/railway/yamanote/ |\n"
        "| 中央線快速 | 東京 | 高尾 | 約70分 | 820円 | 約300本 | 特別快速あり | https://www.jreast.co.jp/ |"),
    msg("user", "## これは見出しではありません\n* これもリストではありません\n全角スペースの後のURL　https://example.jp/ページ"),
]
write("japanese", jp, title="東京の観光スポット")

blue, orange, green, pink = (70, 130, 220), (240, 160, 90), (90, 190, 120), (220, 120, 180)
pics = [img(png(160, 120, blue, green), alt="Blue", title="青い画像"), img(png(160, 120, orange, pink), alt="Orange"),
        img(png(160, 120, green, blue, True), alt="Green"), img(png(320, 180, pink, blue), alt="Generated", gen=True),
        img(png(300, 150, (250, 250, 250), blue), alt="Chart", render_as="chart"), img("", alt="", title="Missing picture")]
images = [
    msg("user", "Here are two photos:\n[[LUDRA_IMAGE_0]]\n[[LUDRA_IMAGE_1]]", images=pics[:2]),
    msg("assistant", "Three pictures in a row:\n\n[[LUDRA_IMAGE_0]]\n[[LUDRA_IMAGE_1]]\n[[LUDRA_IMAGE_2]]\n[[LUDRA_IMGCAP:Source: example.com]]\n\n"
        "A generated image:\n\n[[LUDRA_IMAGE_3]]\n\nA chart picture beside a photo (no grid):\n\n[[LUDRA_IMAGE_4]]\n[[LUDRA_IMAGE_0]]\n\n"
        "A picture that could not be saved: [[LUDRA_IMAGE_5]] and an unknown one [[LUDRA_IMAGE_9]].", images=pics),
]
write("images", images, title="Pictures")

thumb = png(96, 96, (230, 230, 235), orange)
products = [{"t": "Ceramic Mug 350ml", "p": "¥1,980", "c": "Dishwasher safe", "r": "4.6", "img": thumb, "q": "ceramic mug 350ml"},
            {"t": "ステンレスボトル", "p": "¥2,480", "c": "保温・保冷", "r": "4.3", "img": png(96, 96, (220, 235, 245), blue)},
            {"t": "Tea Set", "p": "$39", "c": "Four cups", "img": ""}]
hero = [{"k": "hero", "t": "Noise Cancelling Headphones", "p": "¥34,800", "m": "Example Store", "r": "4.8", "n": "1,203",
         "img": png(160, 160, (30, 30, 40), (90, 90, 110))}]
block = [{"k": "block", "t": "Compact Umbrella", "p": "¥2,200", "m": "Rain Shop", "r": "4.1", "img": png(84, 84, green, blue)}]
chart1 = {"title": "Monthly visitors", "description": "Thousands of people", "cats": ["January", "February", "March", "A very long category label"],
          "series": [{"label": "2024", "values": [120, 95.5, 180, 60]}]}
chart2 = {"title": "売上比較", "cats": ["東京", "大阪", "名古屋"],
          "series": [{"label": "2023", "values": [300, 200, 100]}, {"label": "2024", "values": [350, 180, None]}, {"values": [10, "n/a", 5]}]}
prod = [
    msg("user", "おすすめのマグカップは？"),
    msg("assistant", "Some options:\n\n[[LUDRA_PRODUCTS:" + b64json(products) + "]]\n\nThe best pick:\n\n[[LUDRA_PRODUCTS:" + b64json(hero) +
        "]]\n\nAlso consider [[LUDRA_PRODUCTS:" + b64json(block) + "]]\n\n[[LUDRA_CHART:" + b64json(chart1) + "]]\n\n[[LUDRA_CHART:" +
        b64json(chart2) + "]]\n\nBroken payloads vanish: [[LUDRA_PRODUCTS:bm90IGpzb24=]][[LUDRA_CHART:e30=]]"),
]
write("products_charts", prod, title="Shopping")

group = [
    msg("participant", "こんにちは、今日の議題を共有します。", display_role="Member A"),
    msg("participant", "1. 予算\n2. スケジュール", display_role="Member A"),
    msg("participant", "", display_role="Member A", attachment_only=True, images=[img(png(160, 120, blue, pink), alt="Slide 1"), img(png(160, 120, pink, green), alt="Slide 2")]),
    msg("participant", "資料ありがとうございます！ [[LUDRA_IMAGE_0]]", display_role="メンバーB", images=[img(png(120, 90, green, orange), alt="Reaction")]),
    msg("user", "@Claude 要点をまとめて"),
    msg("assistant", "**要点**\n\n- 予算の確認\n- スケジュールの調整"),
    msg("participant", "了解です", display_role="Member A"),
]
write("participants", group, title="グループチャット")

hostile_img = img("javascript:alert(1)", alt="x\" onerror=\"alert(1)")
hostile_img2 = img(png(20, 20, blue, green), alt="\"><script>alert(2)</script>", title="t\"itle")
hostile_img2["data_uri"] = hostile_img2["data_uri"] + "\" onload=\"alert(3)"
hostile = [
    msg("user", "<script>alert('u')</script><img src=x onerror=alert(1)> [[LUDRA_CODE_BLOCK_0]] [[LUDRA_IMAGE_0]] [[LUDRA_IMAGE_1]]",
        code=[code("</code></pre><script>alert(4)</script>", "py\" onclick=\"alert(5)")], images=[hostile_img, hostile_img2]),
    msg("assistant", "<script>alert(6)</script>\n\n<img src=x onerror=alert(7)>\n\n[click](javascript:alert(8)) [data](data:text/html;base64,PHNjcmlwdD4=) "
        "[vb](vbscript:msgbox) [file](file:///etc/passwd) ![pic](javascript:alert(9)) <https://ok.example/a\"b>\n\n"
        "`<b>code</b>` [[LUDRA_IMGCAP:<img src=x onerror=alert(10)>]]\n\n[[LUDRA_CODE_BLOCK_0]]\n\n"
        "[[LUDRA_PRODUCTS:" + b64json([{"t": "<b>x</b>", "img": "javascript:alert(11)", "q": "\"><script>"},
                                       {"t": "y", "img": "data:text/html,<script>alert(12)</script>"}]) + "]]\n\n"
        "[[LUDRA_CHART:" + b64json({"title": "<script>t</script>", "cats": ["<i>c</i>"], "series": [{"label": "\"><b>", "values": ["1;background:url(javascript:x)"]}]}) + "]]\n\n"
        "https://x.example/\"onmouseover=\"alert(13) and \uE04AI0\uE04B and \uE048LUDRACBTOKEN0\uE049",
        code=[code("</code></pre><script>alert(14)</script>", "js")], images=[hostile_img]),
    msg("participant", "<script>alert(15)</script>", display_role="<b>Mallory</b>\"'"),
    msg("weird\"role", "unknown <role>"),
]
write("hostile", hostile, title="</title><script>alert('title')</script>", tags="<b>tag</b>",
      url="javascript:alert('url')")

write("simple_style", basic[:4], title="Simple style", style="simple", font="Noto Sans \"JP\"")
write("temporary", basic[:2], title="Temporary chat", temporary=True, font="'Noto Sans JP'")
