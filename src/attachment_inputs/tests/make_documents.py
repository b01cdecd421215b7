# Writes the documents the attachment tests read into the folder named by argv[1]: PDFs from
# reportlab (one encrypted by qpdf, one a decompression bomb), DOCX from python-docx, XLSX from
# openpyxl, a PPTX zipped here, hostile packages and encoded text files.
import io
import os
import subprocess
import sys
import zipfile
import zlib

from docx import Document
from openpyxl import Workbook
from reportlab.pdfgen import canvas

out = sys.argv[1]


def path(name):
    return os.path.join(out, name)


def pdf(name, pages):
    c = canvas.Canvas(path(name))
    for lines in pages:
        y = 800
        for line in lines:
            c.drawString(72, y, line)
            y -= 20
        c.showPage()
    c.save()


pdf("report.pdf", [["Quarterly survey of the river basin"], ["Second page: gauges and rainfall"]])
pdf("empty.pdf", [[]])
subprocess.run(["qpdf", "--encrypt", "secret-pw", "owner-pw", "256", "--", path("report.pdf"), path("locked.pdf")],
               check=True)

# A page whose one content stream inflates to 64 MB of spaces.
bomb = zlib.compress(b" " * (64 << 20), 9)
objects = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
    b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(bomb) + bomb + b"\nendstream",
]
body = io.BytesIO()
body.write(b"%PDF-1.4\n")
offsets = []
for n, obj in enumerate(objects, 1):
    offsets.append(body.tell())
    body.write(b"%d 0 obj\n" % n + obj + b"\nendobj\n")
xref = body.tell()
body.write(b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1))
for off in offsets:
    body.write(b"%010d 00000 n \n" % off)
body.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref))
with open(path("bomb.pdf"), "wb") as f:
    f.write(body.getvalue())

doc = Document()
doc.add_paragraph("Flood plain boundary memo")
table = doc.add_table(rows=1, cols=2)
table.cell(0, 0).text = "cell A"
table.cell(0, 1).text = "cell B"
doc.sections[0].header.paragraphs[0].text = "Header line"
doc.save(path("memo.docx"))

wb = Workbook()
ws = wb.active
ws.title = "Gauges"
ws["A1"] = "station"
ws["B1"] = "level"
ws["A2"] = "North"
ws["B2"] = 3
ws["B3"] = "=B2*2"
wb.create_sheet("Empty")
wb.save(path("levels.xlsx"))

CT = ('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      '<Default Extension="xml" ContentType="application/xml"/></Types>')
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
P = "http://schemas.openxmlformats.org/presentationml/2006/main"
A = "http://schemas.openxmlformats.org/drawingml/2006/main"


def slide(text):
    return ('<p:sld xmlns:p="%s" xmlns:a="%s"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>%s</a:t></a:r></a:p>'
            '</p:txBody></p:sp></p:spTree></p:cSld></p:sld>' % (P, A, text))


def pptx(name, entries):
    with zipfile.ZipFile(path(name), "w", zipfile.ZIP_DEFLATED) as z:
        for entry, data in entries:
            z.writestr(entry, data)


deck = [
    ("[Content_Types].xml", CT),
    ("ppt/presentation.xml", '<p:presentation xmlns:p="%s" xmlns:r="%s"><p:sldIdLst><p:sldId id="256" r:id="rId1"/>'
                             '<p:sldId id="257" r:id="rId2"/></p:sldIdLst></p:presentation>' % (P, R)),
    ("ppt/_rels/presentation.xml.rels",
     '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
     '<Relationship Id="rId1" Type="%s/slide" Target="slides/slide1.xml"/>'
     '<Relationship Id="rId2" Type="%s/slide" Target="slides/slide2.xml"/></Relationships>' % (R, R)),
    ("ppt/slides/slide1.xml", slide("Opening slide")),
    ("ppt/slides/slide2.xml", slide("Closing slide")),
    ("ppt/slides/_rels/slide2.xml.rels",
     '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
     '<Relationship Id="rId9" Type="%s/notesSlide" Target="../notesSlides/notesSlide2.xml"/></Relationships>' % R),
    ("ppt/notesSlides/notesSlide2.xml", slide("Speaker note")),
]
pptx("deck.pptx", deck)
# A relationship that climbs out of the slides folder.
pptx("escape.pptx", [(n, d.replace("slides/slide2.xml", "../../etc/passwd.xml")) for n, d in deck])
# An entity declaration in a slide.
pptx("entity.pptx", [(n, ('<!DOCTYPE x [<!ENTITY e "boom">]>' + d) if n == "ppt/slides/slide1.xml" else d) for n, d in deck])
# One XML part that inflates beyond 24 MiB.
pptx("inflated.pptx", [(n, (d + " " * (25 << 20)) if n == "ppt/slides/slide1.xml" else d) for n, d in deck])

text = "水位站记录：北站 3.2 米\n"
with open(path("notes-gb18030.txt"), "wb") as f:
    f.write(text.encode("gb18030"))
with open(path("notes-utf16.txt"), "wb") as f:
    f.write(text.encode("utf-16"))
with open(path("plain-utf16.xml"), "wb") as f:
    f.write('<?xml version="1.0"?><r>北站</r>'.encode("utf-16-le"))
with open(path("koi8.xml"), "wb") as f:
    f.write(b'<?xml version="1.0" encoding="koi8-r"?><r/>')
with open(path("nul.txt"), "wb") as f:
    f.write(b"a\x00b")
