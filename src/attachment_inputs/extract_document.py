# Extracts the text of one attached document and prints one JSON line.
# argv: path, lower-cased extension, document runtime folder, [--password-stdin].
# Reads only: no macros, links, formulas, entities or external resources; writes no file.
import sys
sys.dont_write_bytecode = True
import resource

# Limits of this process against hostile documents, set before anything is read.
MEMORY_LIMIT = 1536 * 1024 * 1024
CPU_SECONDS = 60
for limit, value in ((resource.RLIMIT_AS, MEMORY_LIMIT), (resource.RLIMIT_CPU, CPU_SECONDS), (resource.RLIMIT_FSIZE, 0)):
    try:
        resource.setrlimit(limit, (value, value))
    except (ValueError, OSError):
        pass

import io
import json
import posixpath
import re
import zipfile
import zlib
import xml.etree.ElementTree as ET

MAX_CHARS = 2_000_000
MAX_XML = 25_165_824
MAX_ARCHIVE = 134_217_728
MAX_ENTRIES = 12_000
MAX_PAGES = 1_000
MAX_CONTENT = 12_582_912
MAX_DECODED = 16_000_000
MAX_DECRYPTED = 33_554_432
MAX_ROWS = 100_000
MAX_STDIN = 32_768
MAX_PASSWORD = 4_096
OLE_MAGIC = bytes.fromhex("D0CF11E0A1B11AE1")


class Failure(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


CONTROL = re.compile("[\x00-\x08\x0b-\x1f]")


def clean(text):
    return CONTROL.sub("", text)


class Parts:
    def __init__(self):
        self.parts = []
        self.used = 0
        self.truncated = False

    def add(self, label, text):
        if self.truncated or not text:
            return
        part = "\n[" + label + "]\n" + clean(text)
        room = MAX_CHARS - self.used
        if len(part) > room:
            part = part[:room]
            self.truncated = True
        self.parts.append(part)
        self.used += len(part)

    def text(self):
        return "\n".join(self.parts)


def local(tag):
    return tag.rsplit("}", 1)[-1] if isinstance(tag, str) else ""


# --- Office packages -------------------------------------------------------------------

def open_package(data):
    try:
        z = zipfile.ZipFile(io.BytesIO(data))
        infos = z.infolist()
    except (zipfile.BadZipFile, ValueError, OSError, EOFError):
        raise Failure("ATTACHMENT_DOCUMENT_INVALID")
    if len(infos) > MAX_ENTRIES or sum(i.file_size for i in infos) > MAX_ARCHIVE:
        raise Failure("ATTACHMENT_CONTENT_LIMIT")
    names = set()
    for info in infos:
        if info.filename in names or info.flag_bits & 0x1:
            raise Failure("ATTACHMENT_DOCUMENT_INVALID")
        names.add(info.filename)
    return z


def read_xml(z, name):
    try:
        info = z.getinfo(name)
    except KeyError:
        raise Failure("ATTACHMENT_DOCUMENT_INVALID")
    if info.file_size > MAX_XML:
        raise Failure("ATTACHMENT_CONTENT_LIMIT")
    try:
        with z.open(info) as f:
            data = f.read(MAX_XML + 1)
    except (zipfile.BadZipFile, zlib.error, OSError, EOFError, NotImplementedError):
        raise Failure("ATTACHMENT_DOCUMENT_INVALID")
    if len(data) > MAX_XML:
        raise Failure("ATTACHMENT_CONTENT_LIMIT")
    probe = data.replace(b"\x00", b"").upper()
    if b"<!DOCTYPE" in probe or b"<!ENTITY" in probe:
        raise Failure("ATTACHMENT_DOCUMENT_INVALID")
    try:
        return ET.fromstring(data)
    except ET.ParseError:
        raise Failure("ATTACHMENT_DOCUMENT_INVALID")


def has_entry(z, name):
    try:
        z.getinfo(name)
        return True
    except KeyError:
        return False


def resolve_target(source, target, folder):
    if not target or ":" in target or "\\" in target:
        raise Failure("ATTACHMENT_DOCUMENT_INVALID")
    if target.startswith("/"):
        path = target[1:]
    else:
        path = posixpath.join(posixpath.dirname(source), target)
    if ".." in path.split("/"):
        path = posixpath.normpath(path)
    path = posixpath.normpath(path)
    if not path.startswith(folder) or not path.endswith(".xml") or ".." in path.split("/"):
        raise Failure("ATTACHMENT_DOCUMENT_INVALID")
    return path


def relationships(z, rels_name):
    rels = {}
    for el in read_xml(z, rels_name).iter():
        if local(el.tag) == "Relationship":
            rels[el.get("Id")] = el
    return rels


def relationship_id(el):
    for key, value in el.attrib.items():
        if local(key) == "id" and key.startswith("{"):
            return value
    return None


def paragraph_text(p, with_breaks):
    out = []
    for el in p.iter():
        name = local(el.tag)
        if name == "t" and el.text:
            out.append(el.text)
        elif with_breaks and name == "tab":
            out.append("\t")
        elif with_breaks and name in ("br", "cr"):
            out.append("\n")
    return "".join(out)


def lines_of(root, with_breaks):
    return "\n".join(paragraph_text(p, with_breaks) for p in root.iter() if local(p.tag) == "p")


DOCX_PART = re.compile(r"^word/(header\d+|footer\d+|footnotes|endnotes)\.xml$")


def extract_docx(z, parts):
    names = ["word/document.xml"] + sorted(n for n in z.namelist() if DOCX_PART.match(n))
    for name in names:
        label = "正文" if name == "word/document.xml" else posixpath.basename(name)
        parts.add(label, lines_of(read_xml(z, name), True))
        if parts.truncated:
            break
    return {"kind": "word", "unitLabel": "parts", "units": len(names), "warnings": []}


def extract_pptx(z, parts):
    presentation = read_xml(z, "ppt/presentation.xml")
    rels = relationships(z, "ppt/_rels/presentation.xml.rels")
    slides = []
    for el in presentation.iter():
        if local(el.tag) == "sldId":
            rel = rels.get(relationship_id(el))
            if rel is None or rel.get("TargetMode") == "External":
                raise Failure("ATTACHMENT_DOCUMENT_INVALID")
            slides.append(resolve_target("ppt/presentation.xml", rel.get("Target"), "ppt/slides/"))
    if not slides:
        raise Failure("ATTACHMENT_DOCUMENT_INVALID")
    for n, slide in enumerate(slides, 1):
        parts.add("Slide %d" % n, lines_of(read_xml(z, slide), False))
        rels_name = posixpath.join(posixpath.dirname(slide), "_rels", posixpath.basename(slide) + ".rels")
        if has_entry(z, rels_name):
            for rel in relationships(z, rels_name).values():
                if (rel.get("Type") or "").endswith("/notesSlide") and rel.get("TargetMode") != "External":
                    notes = resolve_target(slide, rel.get("Target"), "ppt/notesSlides/")
                    parts.add("Notes %d" % n, lines_of(read_xml(z, notes), False))
        if parts.truncated:
            break
    return {"kind": "presentation", "unitLabel": "slides", "units": len(slides), "warnings": []}


def texts_of(el):
    return "".join(t.text or "" for t in el.iter() if local(t.tag) == "t")


def extract_xlsx(z, parts):
    shared = []
    if has_entry(z, "xl/sharedStrings.xml"):
        shared = [texts_of(si) for si in read_xml(z, "xl/sharedStrings.xml").iter() if local(si.tag) == "si"]
    workbook = read_xml(z, "xl/workbook.xml")
    rels = relationships(z, "xl/_rels/workbook.xml.rels")
    sheets = []
    for el in workbook.iter():
        if local(el.tag) == "sheet":
            rel = rels.get(relationship_id(el))
            if rel is None or rel.get("TargetMode") == "External":
                raise Failure("ATTACHMENT_DOCUMENT_INVALID")
            sheets.append((el.get("name") or "Sheet", resolve_target("xl/workbook.xml", rel.get("Target"), "xl/worksheets/")))
    warnings = []
    for name, target in sheets:
        lines = []
        for row in read_xml(z, target).iter():
            if local(row.tag) != "row":
                continue
            cells = []
            for c in row:
                if local(c.tag) != "c":
                    continue
                v = next((x for x in c if local(x.tag) == "v"), None)
                f = next((x for x in c if local(x.tag) == "f"), None)
                value = (v.text or "") if v is not None else ""
                kind = c.get("t")
                if kind == "s" and v is not None:
                    try:
                        value = shared[int(value)]
                    except (ValueError, IndexError):
                        raise Failure("ATTACHMENT_DOCUMENT_INVALID")
                elif kind == "inlineStr":
                    value = texts_of(c)
                elif kind == "b":
                    value = "TRUE" if value == "1" else "FALSE"
                if f is not None:
                    value = (value + " " if value else "") + "[formula: " + (f.text or "") + "]"
                    if "FORMULAS_NOT_RECALCULATED" not in warnings:
                        warnings.append("FORMULAS_NOT_RECALCULATED")
                if value:
                    cells.append((c.get("r") or "?") + ": " + value)
            if cells:
                lines.append(" | ".join(cells))
                if len(lines) > MAX_ROWS or sum(len(x) for x in lines[-100:]) > MAX_CHARS:
                    raise Failure("ATTACHMENT_CONTENT_LIMIT")
        parts.add(name, "\n".join(lines))
        if parts.truncated:
            break
    return {"kind": "spreadsheet", "unitLabel": "sheets", "units": len(sheets), "warnings": warnings,
            "sheets": [s[0] for s in sheets]}


def load_msoffcrypto():
    # This msoffcrypto-tool reads its own version through setuptools, which the isolated
    # interpreter does not have: a stand-in answers it.
    import types
    if "pkg_resources" not in sys.modules:
        stub = types.ModuleType("pkg_resources")
        stub.get_distribution = lambda name: types.SimpleNamespace(version="5.0.0")
        sys.modules["pkg_resources"] = stub
    import msoffcrypto
    from msoffcrypto import exceptions
    return msoffcrypto, exceptions


def decrypt_office(data, password):
    msoffcrypto, office_errors = load_msoffcrypto()
    try:
        office = msoffcrypto.OfficeFile(io.BytesIO(data))
    except office_errors.DecryptionError:
        raise Failure("ATTACHMENT_PASSWORD_UNSUPPORTED")
    except Exception:
        raise Failure("ATTACHMENT_DOCUMENT_INVALID")
    if getattr(office, "format", None) != "ooxml" or not office.is_encrypted():
        raise Failure("ATTACHMENT_DOCUMENT_INVALID")
    if getattr(office, "type", None) not in ("agile", "standard"):
        raise Failure("ATTACHMENT_PASSWORD_UNSUPPORTED")
    if password is None:
        raise Failure("ATTACHMENT_PASSWORD_REQUIRED")
    try:
        office.load_key(password=password, verify_password=True)
    except office_errors.InvalidKeyError:
        raise Failure("ATTACHMENT_PASSWORD_INCORRECT")
    except Exception:
        raise Failure("ATTACHMENT_PASSWORD_UNSUPPORTED")
    out = io.BytesIO()
    try:
        office.decrypt(out, verify_integrity=True)
    except office_errors.DecryptionError:
        raise Failure("ATTACHMENT_PASSWORD_UNSUPPORTED")
    except Exception:
        # The key was verified above: a failure now is a damaged or altered payload.
        raise Failure("ATTACHMENT_DOCUMENT_INVALID")
    if out.tell() > MAX_DECRYPTED:
        raise Failure("ATTACHMENT_CONTENT_LIMIT")
    return out.getvalue()


def extract_office(path, ext, password):
    with open(path, "rb") as f:
        data = f.read()
    encrypted = data[:8] == OLE_MAGIC
    if encrypted:
        data = decrypt_office(data, password)
    parts = Parts()
    z = open_package(data)
    result = {"docx": extract_docx, "pptx": extract_pptx, "xlsx": extract_xlsx}[ext](z, parts)
    if encrypted:
        result["wasEncrypted"] = True
    result["text"] = parts.text()
    result["truncated"] = parts.truncated
    return result


# --- PDF -------------------------------------------------------------------------------

def cap_pdf_decoders():
    # pypdf of this runtime has no output caps of its own: every decoder checks its output.
    from pypdf import filters

    def capped(decode):
        def run(*args, **kwargs):
            out = decode(*args, **kwargs)
            if isinstance(out, (bytes, bytearray)) and len(out) > MAX_DECODED:
                raise Failure("ATTACHMENT_CONTENT_LIMIT")
            return out
        return staticmethod(run)

    def bounded_inflate(data):
        d = zlib.decompressobj()
        out = d.decompress(data, MAX_DECODED + 1)
        if len(out) > MAX_DECODED:
            raise Failure("ATTACHMENT_CONTENT_LIMIT")
        return out

    if hasattr(filters, "decompress"):
        filters.decompress = bounded_inflate
    for name in ("FlateDecode", "LZWDecode", "RunLengthDecode", "ASCIIHexDecode", "ASCII85Decode"):
        cls = getattr(filters, name, None)
        if cls is not None and hasattr(cls, "decode"):
            cls.decode = capped(cls.decode)


def page_looks_scanned(page, text):
    if not text.strip():
        return True
    if len(text.strip()) >= 200:
        return False
    try:
        resources = page.get("/Resources")
        resources = resources.get_object() if resources is not None else None
        xobjects = resources.get("/XObject") if resources is not None else None
        xobjects = xobjects.get_object() if xobjects is not None else {}
        for ref in xobjects.values():
            obj = ref.get_object()
            if obj.get("/Subtype") == "/Image" and int(obj.get("/Width", 0)) * int(obj.get("/Height", 0)) >= 200_000:
                return True
    except Exception:
        return False
    return False


def content_size(page):
    contents = page.get("/Contents")
    if contents is None:
        return 0
    contents = contents.get_object()
    streams = contents if isinstance(contents, list) else [contents]
    total = 0
    for s in streams:
        s = s.get_object()
        total += int(s.get("/Length", 0) or 0)
        total += len(s.get_data())
        if total > MAX_CONTENT:
            break
    return total


def extract_pdf(path, password):
    import logging
    logging.getLogger("pypdf").setLevel(logging.ERROR)
    from pypdf import PdfReader
    cap_pdf_decoders()
    with open(path, "rb") as f:
        try:
            reader = PdfReader(f, strict=False)
            encrypted = bool(reader.is_encrypted)
        except Failure:
            raise
        except NotImplementedError:
            raise Failure("ATTACHMENT_PASSWORD_UNSUPPORTED")
        except Exception:
            raise Failure("ATTACHMENT_DOCUMENT_INVALID")
        if encrypted:
            try:
                ok = reader.decrypt(password if password is not None else "")
            except NotImplementedError:
                raise Failure("ATTACHMENT_PASSWORD_UNSUPPORTED")
            except Exception:
                ok = 0
            if not ok:
                raise Failure("ATTACHMENT_PASSWORD_INCORRECT" if password is not None else "ATTACHMENT_PASSWORD_REQUIRED")
        try:
            count = len(reader.pages)
            if count > MAX_PAGES:
                raise Failure("ATTACHMENT_CONTENT_LIMIT")
            parts = Parts()
            scanned = []
            for n in range(1, count + 1):
                page = reader.pages[n - 1]
                if content_size(page) > MAX_CONTENT:
                    raise Failure("ATTACHMENT_CONTENT_LIMIT")
                text = page.extract_text() or ""
                if page_looks_scanned(page, text):
                    scanned.append(n)
                parts.add("Page %d" % n, text)
                if parts.truncated:
                    break
        except Failure:
            raise
        except NotImplementedError:
            raise Failure("ATTACHMENT_PASSWORD_UNSUPPORTED")
        except Exception:
            raise Failure("ATTACHMENT_DOCUMENT_INVALID")
    return {"kind": "pdf", "unitLabel": "pages", "units": count, "text": parts.text(), "truncated": parts.truncated,
            "warnings": ["SCANNED_PDF_REQUIRES_VISION"] if scanned else [], "wasEncrypted": encrypted,
            "scannedPages": scanned}


# --- Plain text ------------------------------------------------------------------------

ALLOWED_ENCODINGS = {"utf-8", "utf-16", "utf-16-le", "utf-16-be", "utf-32", "utf-32-le", "utf-32-be", "ascii",
                     "gb18030", "gbk", "gb2312", "big5", "big5hkscs", "cp950", "shift_jis", "cp932", "euc_jp",
                     "iso2022_jp", "euc_kr", "cp949", "cp1252", "iso8859-1", "iso8859-15"}
XML_DECLARATION = re.compile(rb"^<\?xml[^>]*?encoding\s*=\s*([\"'])([^\"']{1,80})\1")


def text_encodings(data, ext):
    import codecs
    if data.startswith(codecs.BOM_UTF32_LE) or data.startswith(codecs.BOM_UTF32_BE):
        return ["utf-32"]
    if data.startswith(codecs.BOM_UTF16_LE) or data.startswith(codecs.BOM_UTF16_BE):
        return ["utf-16"]
    if data.startswith(codecs.BOM_UTF8):
        return ["utf-8-sig"]
    if ext == "xml":
        head = data[:4]
        if head == b"\x00\x00\x00<":
            return ["utf-32-be"]
        if head == b"<\x00\x00\x00":
            return ["utf-32-le"]
        if head == b"\x00<\x00?":
            return ["utf-16-be"]
        if head == b"<\x00?\x00":
            return ["utf-16-le"]
        m = XML_DECLARATION.match(data[:512])
        if m:
            try:
                name = codecs.lookup(m.group(2).decode("ascii")).name
            except (LookupError, UnicodeDecodeError):
                raise Failure("ATTACHMENT_TEXT_ENCODING")
            if name not in ALLOWED_ENCODINGS:
                raise Failure("ATTACHMENT_TEXT_ENCODING")
            return [name]
    return ["utf-8-sig", "gb18030"]


def extract_text(path, ext):
    with open(path, "rb") as f:
        data = f.read()
    for encoding in text_encodings(data, ext):
        try:
            text = data.decode(encoding)
        except (UnicodeDecodeError, LookupError):
            continue
        if "\x00" in text:
            raise Failure("ATTACHMENT_DOCUMENT_INVALID")
        text = clean(text.replace("\r", ""))
        return {"kind": "text", "unitLabel": "files", "units": 1, "text": text[:MAX_CHARS],
                "truncated": len(text) > MAX_CHARS, "warnings": []}
    raise Failure("ATTACHMENT_DOCUMENT_INVALID")


# --- Entry -----------------------------------------------------------------------------

def read_password(args):
    if "--password-stdin" not in args:
        return None
    raw = sys.stdin.buffer.read(MAX_STDIN + 1)
    if len(raw) > MAX_STDIN:
        raise Failure("ATTACHMENT_PASSWORD_INPUT")
    try:
        request = json.loads(raw.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        raise Failure("ATTACHMENT_PASSWORD_INPUT")
    password = request.get("password") if isinstance(request, dict) else None
    if password is not None and (not isinstance(password, str) or len(password.encode("utf-8")) > MAX_PASSWORD):
        raise Failure("ATTACHMENT_PASSWORD_INPUT")
    return password


def main():
    args = sys.argv[1:]
    positional = [a for a in args if a != "--password-stdin"]
    try:
        if len(positional) < 3:
            raise Failure("ATTACHMENT_FORMAT")
        path, ext, runtime = positional[0], positional[1], positional[2]
        password = read_password(args)
        sys.path.insert(0, runtime)
        if ext == "pdf":
            result = extract_pdf(path, password)
        elif ext in ("docx", "xlsx", "pptx"):
            result = extract_office(path, ext, password)
        elif ext in ("txt", "md", "csv", "json", "xml", "log"):
            result = extract_text(path, ext)
        else:
            raise Failure("ATTACHMENT_FORMAT")
    except Failure as failure:
        print(json.dumps({"ok": False, "error": failure.code}))
        return 1
    except MemoryError:
        print(json.dumps({"ok": False, "error": "ATTACHMENT_CONTENT_LIMIT"}))
        return 1
    except Exception:
        print(json.dumps({"ok": False, "error": "ATTACHMENT_DOCUMENT_INVALID"}))
        return 1
    result["ok"] = True
    sys.stdout.write(json.dumps(result, ensure_ascii=False) + "\n")
    return 0


sys.exit(main())
