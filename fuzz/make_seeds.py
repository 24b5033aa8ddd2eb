#!/usr/bin/env python3
# Writes the seed inputs of the archive fuzz targets: a few tiny .dclx
# archives (fuzz/archive_corpus), and the same archives behind new markup
# and a NUL byte for rewrite_fuzz (fuzz/rewrite_corpus). Entries are dated
# alike so that the files come out the same on every run.
import io
import os
import zipfile

here = os.path.dirname(os.path.abspath(__file__))
date = (2001, 2, 3, 4, 5, 6)

markup = (
    '<doclang><head><default_resolution width="100" height="50"/></head>'
    '<heading level="2"><location value="1"/><location value="2"/>'
    '<location value="90"/><location value="9"/>Title</heading>'
    '<text>One <bold>two</bold></text><page_break/>'
    '<picture class="chart"><caption>A chart</caption></picture></doclang>'
)


def archive(entries, comment=b""):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data, method in entries:
            info = zipfile.ZipInfo(name, date)
            info.compress_type = method
            info.external_attr = 0o100600 << 16
            z.writestr(info, data)
        z.comment = comment
    return out.getvalue()


S, D = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
archives = {
    "stored.dclx": archive([("document.xml", markup, S)]),
    "images.dclx": archive([
        ("pages/2.JPG", b"\xff\xd8\xff", S),
        ("document.xml", markup, D),
        ("assets/", b"", S),
        ("assets/logo.svg", b"<svg/>", D),
        ("pages/1.png", b"\x89PNG", S),
        ("pages/1.webp", b"RIFF", S),
    ]),
    "comment.dclx": archive([("document.xml", "<doclang/>", D)], b"a comment"),
    "no_document.dclx": archive([("pages/1.png", b"\x89PNG", S)]),
}

os.makedirs(os.path.join(here, "archive_corpus"), exist_ok=True)
os.makedirs(os.path.join(here, "rewrite_corpus"), exist_ok=True)
for name, data in archives.items():
    with open(os.path.join(here, "archive_corpus", name), "wb") as f:
        f.write(data)
    with open(os.path.join(here, "rewrite_corpus", name), "wb") as f:
        f.write(b"<doclang><text>new</text></doclang>\0" + data)
