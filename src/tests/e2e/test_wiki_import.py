#!/usr/bin/env python3
"""End-to-end test of documents, images and review in the Wiki tab, in the
real window under Xvfb: a Word file and a PDF come in through "Import file"
(the native dialog answered by the test) and open as extracted pages with
their provenance; an image pasted into a page lands in its assets folder and
shows in the editor; a 10 MB image passes the page's command channel; an
attachment is referenced, another renamed, the unused ones deleted; in the
Review tab imported blocks are filtered, one approved, one flagged with a
note, and both changes read back from their history.
"""

import hashlib
import json
import os
import shutil
import tempfile
import time
import zipfile

import harness
from harness import check, ok_value, click, wait_until, shot, rgb_png
from wiki_fixtures import dialog_title, read_file

PAGES = {
    "pages/intro.md": "# Intro ^b-intro001\n\nFirst words, 1 < 2 & 中文 🙂. ^b-intro002\n",
}



def banded_png(width, height):
    """An RGB PNG of coloured bands, big enough to see in a screenshot."""
    return rgb_png(width, height, [b"".join(bytes((220, 40 + 4 * (x % 40), 60 + y)) for x in range(width))
                                   for y in range(height)])


RED_PNG = banded_png(160, 80)


def text_of(s, css):
    return s.script("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", css) or ""


def answer_dialog(s, text=None):
    """Answers the wiki dialog: types text into its box when given, then confirms."""
    check(wait_until(lambda: dialog_title(s), 10), f"a dialog asks ({dialog_title(s)})")
    if text is not None:
        s.script("""const i = document.querySelector('[data-testid=wiki-dialog-input]');
                    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
                    set.call(i, arguments[0]); i.dispatchEvent(new Event('input', {bubbles: true})); return true;""", text)
    click(s, "[data-testid=wiki-dialog-confirm]")
    wait_until(lambda: not dialog_title(s), 10)


def open_page_id(s):
    return s.script("return (document.querySelector('.wiki-toolbar-page-id')||{}).textContent || '';") or ""


def make_docx(path):
    w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"

    def para(text, style=None):
        ppr = f'<w:pPr><w:pStyle w:val="{style}"/></w:pPr>' if style else ""
        return f"<w:p>{ppr}<w:r><w:t xml:space=\"preserve\">{text}</w:t></w:r></w:p>"

    body = "".join([
        para("Quarterly Report", "Heading1"),
        para("Revenue grew in the northern region &lt;fast&gt; 中文."),
        para("Costs were flat across the quarter."),
    ])
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-'
                   'officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                   'relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr("word/document.xml",
                   f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="{w}">'
                   f"<w:body>{body}</w:body></w:document>")


def make_pdf(path, lines):
    """A one-page PDF with a text layer, offsets counted so every reader accepts it."""
    text = "BT /F1 14 Tf 72 720 Td 18 TL " + " ".join(f"({ln}) Tj T*" for ln in lines) + " ET"
    objects = [
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        f"<< /Length {len(text)} >>\nstream\n{text}\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = b"%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{i} 0 obj\n{body}\nendobj\n".encode("latin-1")
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for off in offsets:
        out += f"{off:010d} 00000 n \n".encode()
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    with open(path, "wb") as f:
        f.write(out)


def import_through_dialog(s, answers, source, root, kind):
    with open(answers, "w") as f:
        json.dump({"open": [source]}, f)
    click(s, "[data-testid=wiki-import-file-button]")
    opened = wait_until(lambda: open_page_id(s).startswith("raw/") and open_page_id(s).endswith(f".{kind}.md")
                        and open_page_id(s), 60)
    check(opened, f"the {kind} import opens its extracted page ({open_page_id(s)})")
    raw = opened[:-3] if opened else ""
    check(raw and os.path.exists(os.path.join(root, raw))
          and open(os.path.join(root, raw), "rb").read() == open(source, "rb").read(),
          f"an untouched copy of the {kind} file is in raw/")
    return opened


def select_block_containing(s, text):
    """Puts the cursor into the editor block holding text (the inspector follows the cursor)."""
    return s.script("""const [text] = arguments;
        const el = [...document.querySelectorAll('.bn-block-outer')].reverse()
          .find(b => (b.innerText || '').includes(text));
        if (!el) return false;
        const inline = el.querySelector('.bn-inline-content') || el;
        const r = document.createRange(); r.selectNodeContents(inline); r.collapse(false);
        const sel = window.getSelection(); sel.removeAllRanges(); sel.addRange(r);
        inline.dispatchEvent(new MouseEvent('click', {bubbles: true}));
        document.querySelector('.bn-editor').dispatchEvent(new KeyboardEvent('keyup', {bubbles: true, key: 'ArrowRight'}));
        return true;""", text)


def paste_png(s, name, data):
    """Pastes an image file into the editor as the clipboard would hand it over."""
    return s.script("""const [name, bytes] = arguments;
        const file = new File([new Uint8Array(bytes)], name, {type: 'image/png'});
        const dt = new DataTransfer();
        dt.items.add(file);
        const ed = document.querySelector('.bn-editor');
        ed.focus();
        const ev = new Event('paste', {bubbles: true, cancelable: true});
        Object.defineProperty(ev, 'clipboardData', {value: dt});
        ed.dispatchEvent(ev);
        return ev.defaultPrevented;""", name, list(data))


def big_image_through_ipc(s):
    """Sends a 10 MiB image through the page's command channel as the paste flow does; returns the reply and
    the SHA-256 the page computed of what it sent."""
    s.cmd("POST", "/timeouts", {"script": 300000})
    return s.cmd("POST", "/execute/async", {"script": """
        const done = arguments[arguments.length - 1];
        const n = 10 * 1024 * 1024;
        const data = new Uint8Array(n);
        let x = 12345;
        for (let i = 0; i < n; i++) { x = (x * 1103515245 + 12345) >>> 0; data[i] = x >>> 24; }
        data.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
        const bytes = new Array(n);
        for (let i = 0; i < n; i++) bytes[i] = data[i];
        const t0 = Date.now();
        crypto.subtle.digest('SHA-256', data).then(h => {
          const hex = [...new Uint8Array(h)].map(b => b.toString(16).padStart(2, '0')).join('');
          return window.webkit.messageHandlers.ipc.postMessage({cmd: 'wiki_attach_media_bytes',
              args: {page: 'pages/intro.md', fileName: 'big.png', bytes}})
            .then(r => done({reply: JSON.parse(r), sha: hex, ms: Date.now() - t0}));
        }).catch(e => done({reply: {ok: false, error: String(e)}}));
    """, "args": []}, timeout=300)


def run_tests(h, root, answers, docx, pdf):
    s = h.start()
    s.wait_for("return !!document.querySelector('[data-testid=workspace-tab-wiki]');", 60)
    click(s, "[data-testid=workspace-tab-wiki]")
    click(s, "[data-testid=workspace-hide-chat]")
    check(wait_until(lambda: s.script("return !!document.querySelector('[data-testid=\"wiki-page-pages/intro.md\"]');"), 30),
          "the page list shows the pages after the start-up scan")

    # --- documents in through "Import file" ---
    docx_page = import_through_dialog(s, answers, docx, root, "docx")
    check(wait_until(lambda: "Revenue grew in the northern region" in text_of(s, ".bn-editor"), 20),
          "the Word text shows in the editor")
    page_text = read_file(root, docx_page) or ""
    check("source:: " in page_text and "format:: Docx" in page_text, "the extracted page starts with its source header")
    select_block_containing(s, "Costs were flat")
    check(wait_until(lambda: "direct_extract" in text_of(s, "[data-testid=wiki-inspector]"), 15),
          f"the inspector shows the block's provenance: {text_of(s, '[data-testid=wiki-inspector]')!r}")
    check("unreviewed" in text_of(s, "[data-testid=wiki-inspector]"), "and its verification")
    shot(s, "e2e-wiki-import-1-docx.png", settle=True)
    requests = [json.loads(line) for line in open(answers + ".requests") if line.strip()]
    check(requests and requests[-1].get("dialog") == "open" and not requests[-1].get("filters")
          and not requests[-1].get("multiple"), f"the import dialog asked for one file of any kind: {requests[-1:]}")

    pdf_page = import_through_dialog(s, answers, pdf, root, "pdf")
    check(wait_until(lambda: "Solar output rose" in text_of(s, ".bn-editor"), 20), "the PDF text shows in the editor")
    check("format:: Pdf" in (read_file(root, pdf_page) or ""), "the PDF page names its format")
    shot(s, "e2e-wiki-import-2-pdf.png", settle=True)

    # --- an image pasted into a page ---
    click(s, "[data-testid=\"wiki-page-pages/intro.md\"]")
    check(wait_until(lambda: open_page_id(s) == "pages/intro.md", 15), "the intro page is open")
    check(wait_until(lambda: "First words" in text_of(s, ".bn-editor"), 15), "its text is in the editor")
    select_block_containing(s, "First words")
    check(paste_png(s, "", RED_PNG), "the editor takes the pasted image")
    assets = os.path.join(root, "pages/intro.assets")
    check(wait_until(lambda: os.path.exists(os.path.join(assets, "image.png")), 15),
          "the image is stored in the page's assets folder as image.png")
    check(open(os.path.join(assets, "image.png"), "rb").read() == RED_PNG, "byte for byte")
    check(wait_until(lambda: s.script("""return [...document.querySelectorAll('.bn-editor img')]
                         .some(i => i.src.startsWith('data:image/png;base64,') && i.complete && i.naturalWidth === 160);"""), 15),
          "the editor shows the image")
    click(s, "[data-testid=wiki-save-button]")
    check(wait_until(lambda: "(intro.assets/image.png)" in (read_file(root, "pages/intro.md") or ""), 15),
          "saving writes the image into the page")
    check(wait_until(lambda: s.script("""return [...document.querySelectorAll('[data-testid=wiki-attachment]')]
                         .some(r => r.innerText.includes('image.png') && r.querySelector('.wiki-dot.ok'));"""), 15),
          "the attachment is listed as referenced")
    check(wait_until(lambda: s.script("""return [...document.querySelectorAll('.bn-editor img')]
                         .some(i => i.src.startsWith('data:image/png;base64,') && i.naturalWidth === 160);"""), 15),
          "after the reload the image shows from the media map")
    shot(s, "e2e-wiki-import-3-pasted.png", settle=True)

    # --- 10 MiB through the command channel ---
    big = big_image_through_ipc(s)
    reply = (big or {}).get("reply", {})
    check(reply.get("ok") and reply.get("value", {}).get("relative_path") == "intro.assets/big.png",
          f"a 10 MiB image passes the command channel: {str(reply)[:200]}")
    path = os.path.join(assets, "big.png")
    check(os.path.exists(path) and os.path.getsize(path) == 10 * 1024 * 1024, "all 10 MiB are stored")
    if os.path.exists(path):
        check(hashlib.sha256(open(path, "rb").read()).hexdigest() == big.get("sha"), "the stored bytes are the sent ones")
    print(f"# 10 MiB attach through the page's channel: {big.get('ms')} ms")
    with open(os.path.join(assets, "notes 1<2.txt"), "w") as f:
        f.write("notes")
    click(s, "[data-testid=wiki-attachments-refresh]")
    check(wait_until(lambda: len(s.script("return [...document.querySelectorAll('[data-testid=wiki-attachment]')].map(r => r.innerText);")
                                   or []) == 3, 15), "the list shows three attachments")

    # Reference a file: an attachment block.
    select_block_containing(s, "First words")
    s.script("""const row = [...document.querySelectorAll('[data-testid=wiki-attachment]')]
                  .find(r => r.innerText.includes('notes 1<2.txt'));
                row.querySelector('[data-testid=wiki-attachment-reference]').click(); return true;""")
    check(wait_until(lambda: s.script("""return [...document.querySelectorAll('.wiki-attachment-block .wiki-attachment-path')]
                         .some(i => i.value === 'intro.assets/notes 1<2.txt');"""), 10),
          "Reference puts an attachment block for the file into the page")
    shot(s, "e2e-wiki-import-4-referenced.png", settle=True)

    # Rename the image: the page follows.
    s.script("""const row = [...document.querySelectorAll('[data-testid=wiki-attachment]')]
                  .find(r => r.innerText.includes('image.png'));
                row.querySelector('[data-testid=wiki-attachment-rename]').click(); return true;""")
    check(wait_until(lambda: dialog_title(s) == "Unsaved wiki changes", 10), "renaming with unsaved changes asks first")
    answer_dialog(s)
    check(wait_until(lambda: dialog_title(s) == "Rename attachment", 10), "then asks for the new name")
    answer_dialog(s, "red 图.png")
    check(wait_until(lambda: os.path.exists(os.path.join(assets, "red 图.png")), 10), "the file is renamed")
    check(not os.path.exists(os.path.join(assets, "image.png")), "the old name is gone")
    check(wait_until(lambda: "intro.assets/red 图.png" in (read_file(root, "pages/intro.md") or ""), 10),
          "the page's reference follows")
    check(wait_until(lambda: "Renamed attachment to red 图.png" in text_of(s, "[data-testid=wiki-notice]"), 10),
          "the notice names the new file")
    check(wait_until(lambda: s.script("""return [...document.querySelectorAll('.bn-editor img')]
                         .some(i => i.src.startsWith('data:image/png;base64,') && i.naturalWidth === 160);"""), 15),
          "the renamed image (a name with a space) still shows")

    # Delete the unused ones.
    click(s, "[data-testid=wiki-attachments-delete-unused]")
    check(wait_until(lambda: dialog_title(s) == "Delete unused attachments", 10), "Delete unused asks first")
    answer_dialog(s)
    check(wait_until(lambda: not os.path.exists(os.path.join(assets, "big.png"))
                     and not os.path.exists(os.path.join(assets, "notes 1<2.txt")), 10),
          "the unused attachments are deleted")
    check(os.path.exists(os.path.join(assets, "red 图.png")), "the referenced one stays")
    check(wait_until(lambda: "Deleted 2 unused attachment(s)." in text_of(s, "[data-testid=wiki-notice]"), 10),
          "the notice counts them")
    shot(s, "e2e-wiki-import-5-attachments.png", settle=True)

    # --- the Review tab ---
    click(s, "[data-testid=wiki-view-tab-review]")
    check(wait_until(lambda: s.script("return !!document.querySelector('[data-testid=wiki-review-panel]');"), 10),
          "the Review tab opens")
    check(wait_until(lambda: s.script("return document.querySelectorAll('[data-testid^=wiki-review-item-]').length;"), 15),
          "imported blocks wait for review")
    s.script("""const i = document.querySelector('[data-testid=wiki-review-text]');
                const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
                set.call(i, '.docx.md'); i.dispatchEvent(new Event('input', {bubbles: true})); return true;""")
    # Read once the filter has taken effect, not after a guessed while.
    wait_until(lambda: (lambda p: p and all(x == docx_page for x in p))(s.script(
        """return [...document.querySelectorAll('[data-testid^=wiki-review-item-] .wiki-review-item-head button')]
             .map(e => e.textContent);""")), 30)
    items = s.script("""return [...document.querySelectorAll('[data-testid^=wiki-review-item-]')]
                         .map(e => e.dataset.testid.slice('wiki-review-item-'.length));""") or []
    pages = s.script("""return [...document.querySelectorAll('[data-testid^=wiki-review-item-] .wiki-review-item-head button')]
                         .map(e => e.textContent);""") or []
    check(len(items) >= 2 and all(p == docx_page for p in pages),
          f"the text filter leaves the Word page's blocks: {items} {set(pages)}")
    check("Revenue grew" in text_of(s, "[data-testid=wiki-review-panel]")
          and "Solar output" not in text_of(s, "[data-testid=wiki-review-panel]"), "and no others")
    check(text_of(s, "[data-testid=wiki-review-status-unreviewed]").startswith("unreviewed"), "the status buttons show counts")
    shot(s, "e2e-wiki-import-6-review.png", settle=True)
    if len(items) >= 2:
        first, second = items[:2]
        click(s, f"[data-testid=wiki-review-item-{first}] [data-testid=wiki-review-approve]")
        check(wait_until(lambda: not s.script("return !!document.querySelector(arguments[0]);",
                                              f"[data-testid=wiki-review-item-{first}]"), 10),
              "an approved block leaves the unreviewed list")
        click(s, f"[data-testid=wiki-review-item-{second}] [data-testid=wiki-review-flag]")
        check(wait_until(lambda: dialog_title(s) == "Note", 10), "flagging asks for a note")
        answer_dialog(s, "check the <source> 中文")
        check(wait_until(lambda: not s.script("return !!document.querySelector(arguments[0]);",
                                              f"[data-testid=wiki-review-item-{second}]"), 10),
              "the flagged block leaves the unreviewed list")
        click(s, "[data-testid=wiki-review-status-all]")
        for block, verdict in ((first, "approved"), (second, "flagged")):
            sel = f"[data-testid=wiki-review-item-{block}]"
            check(wait_until(lambda: text_of(s, f"{sel} [data-testid=wiki-review-verification]") == verdict, 10),
                  f"{block} shows {verdict}")
            click(s, f"{sel} [data-testid=wiki-review-history]")
            check(wait_until(lambda: f"-> {verdict}" in text_of(s, f"{sel} [data-testid=wiki-review-history-box]"), 10),
                  f"its history records the change to {verdict}")
        history = text_of(s, f"[data-testid=wiki-review-item-{second}] [data-testid=wiki-review-history-box]")
        check("check the <source> 中文" in history and "user" in history, f"the note and reviewer are in the history: {history!r}")
        check("check the <source> 中文" in text_of(s, f"[data-testid=wiki-review-item-{second}] [data-testid=wiki-review-note]"),
              "the flagged block shows its review note")
        check(wait_until(lambda: text_of(s, "[data-testid=wiki-health-count-flagged] strong").strip() == "1", 10),
              "the health panel counts the flagged block")
        meta = ok_value(s.invoke("wiki_get_block", {"id": second, "includeSubtree": False}))
        check(isinstance(meta, dict) and (meta.get("meta") or {}).get("verification") == "flagged", "the index holds the flag")
        shot(s, "e2e-wiki-import-7-history.png", settle=True)
    check(s.script("return !document.querySelector('[data-testid=wiki-error]');"),
          f"no error banner: {text_of(s, '[data-testid=wiki-error]')!r}")
    s.quit_app()


def main():
    root = tempfile.mkdtemp(prefix="tarnel-e2e-wiki-import-")
    sources = tempfile.mkdtemp(prefix="tarnel-e2e-wiki-sources-")
    harness.write_pages(root, PAGES)
    docx = os.path.join(sources, "quarterly report.docx")
    make_docx(docx)
    pdf = os.path.join(sources, "solar.pdf")
    make_pdf(pdf, ["Solar output rose this quarter.", "Storage capacity doubled."])
    answers = os.path.join(sources, "answers.json")
    os.environ["TARNEL_DIALOG_ANSWERS"] = answers
    os.environ["MAVO_WIKI_ROOT"] = root
    try:
        harness.main(lambda h: run_tests(h, root, answers, docx, pdf))
    finally:
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(sources, ignore_errors=True)


if __name__ == "__main__":
    main()
