#!/usr/bin/env python3
"""Keeps the desktop window's texts in its Qt catalogues.

1. Every Cyrillic string literal in ui/*.cpp and ui/*.h is the source text of
   tr(), translate(), QT_TR_NOOP() or QT_TRANSLATE_NOOP(); the few that must
   stay as they are go into the allow-list (file name, a tab, the text).
2. Every text lupdate finds in ui/ is in each ui/lang/quenvale_*.ts, finished
   and not empty, with the same placeholders (%1 .. %99, %n) as its source; a
   catalogue holds no text the code no longer has.

Usage: check_catalogues.py SOURCE_DIR LUPDATE [ALLOW_LIST]
       check_catalogues.py --self-test LUPDATE
"""

import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

CYRILLIC = re.compile("[\u0400-\u04ff]")
PLACEHOLDER = re.compile(r"%(?:n|L?\d{1,2})")
# Markers whose first argument is the source text, and those whose second is.
SOURCE_FIRST = {"tr", "QT_TR_NOOP", "QT_TR_N_NOOP"}
SOURCE_SECOND = {"translate", "QT_TRANSLATE_NOOP", "QT_TRANSLATE_N_NOOP"}


def tokens(text):
    """C++ tokens enough to find string literals and what precedes them:
    ("str", value, line), ("id", name, line) or ("p", char, line)."""
    out, i, line, n = [], 0, 1, len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif c.isspace():
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
        elif c == "#" and (not out or out[-1][2] != line):
            # A preprocessor line: #include "x.h" is no text.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    line += 1
                    i += 1
                i += 1
        elif c.isalpha() or c == "_":
            j = i
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            word = text[i:j]
            if j < n and text[j] == '"' and word in ("u8", "u", "U", "L"):
                i = j
                continue
            if j < n and text[j] == '"' and word in ("R", "u8R", "uR", "UR", "LR"):
                open_ = text.find("(", j)
                delim = text[j + 1 : open_]
                close = text.find(")" + delim + '"', open_)
                out.append(("str", text[open_ + 1 : close], line))
                line += text.count("\n", j, close)
                i = close + len(delim) + 2
                continue
            out.append(("id", word, line))
            i = j
        elif c == '"' or c == "'":
            j, value = i + 1, []
            while j < n and text[j] != c:
                if text[j] == "\\":
                    value.append(text[j : j + 2])
                    j += 2
                else:
                    value.append(text[j])
                    j += 1
            if c == '"':
                out.append(("str", "".join(value), line))
            else:
                out.append(("p", "'", line))
            i = j + 1
        else:
            out.append(("p", c, line))
            i += 1
    return out


def literal_groups(toks):
    """Adjacent string literals joined: (text, line, index of the first token,
    index after the last)."""
    groups, i = [], 0
    while i < len(toks):
        if toks[i][0] != "str":
            i += 1
            continue
        j, parts = i, []
        while j < len(toks) and toks[j][0] == "str":
            parts.append(toks[j][1])
            j += 1
        groups.append(("".join(parts), toks[i][2], i, j))
        i = j
    return groups


def is_source_text(toks, start):
    """The literal group starting at token `start` is a marker's source text."""
    if start >= 2 and toks[start - 1][1] == "(" and toks[start - 2][0] == "id":
        return toks[start - 2][1] in SOURCE_FIRST
    # translate("context", "source"): step back over the context group.
    if start >= 1 and toks[start - 1][1] == ",":
        k = start - 2
        while k >= 0 and toks[k][0] == "str":
            k -= 1
        if k < start - 2 and k >= 1 and toks[k][1] == "(" and toks[k - 1][0] == "id":
            return toks[k - 1][1] in SOURCE_SECOND
    return False


def untranslated_literals(folder, allowed):
    """(file, line, text) of every Cyrillic literal outside a marker."""
    found = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith((".cpp", ".h")):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            toks = tokens(f.read())
        for text, line, start, _ in literal_groups(toks):
            if CYRILLIC.search(text) and not is_source_text(toks, start) and (name, text) not in allowed:
                found.append((name, line, text))
    return found


def read_allow_list(path):
    allowed = set()
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for row in f:
                row = row.rstrip("\n")
                if row and not row.startswith("#") and "\t" in row:
                    name, text = row.split("\t", 1)
                    allowed.add((name, text))
    return allowed


def text_of(element):
    """An element's text with lupdate's <byte value="xd"/> for control characters."""
    if element is None:
        return ""
    parts = [element.text or ""]
    for child in element:
        if child.tag == "byte":
            value = child.get("value", "")
            parts.append(chr(int(value[1:], 16) if value.startswith("x") else int(value)))
        parts.append(child.tail or "")
    return "".join(parts)


def messages(ts_path):
    """{(context, source): (finished, [translations], numerus)} of a catalogue."""
    result = {}
    for context in ET.parse(ts_path).getroot().iter("context"):
        cname = context.findtext("name") or ""
        for message in context.iter("message"):
            source = text_of(message.find("source"))
            tr = message.find("translation")
            kind = tr.get("type", "") if tr is not None else "unfinished"
            numerus = message.get("numerus") == "yes"
            if tr is None:
                texts = []
            elif numerus:
                texts = [text_of(form) for form in tr.iter("numerusform")]
            else:
                texts = [text_of(tr)]
            result[(cname, source)] = (kind == "", texts, numerus, kind)
    return result


def placeholders(text):
    return sorted(set(PLACEHOLDER.findall(text)))


def catalogue_faults(code_messages, ts_path):
    faults, name = [], os.path.basename(ts_path)
    have = messages(ts_path)
    for key in sorted(code_messages):
        context, source = key
        where = f"{name}: [{context}] {source!r}"
        if key not in have:
            faults.append(f"{where}: missing (run lupdate)")
            continue
        finished, texts, numerus, _ = have[key]
        if not finished:
            faults.append(f"{where}: not finished")
        if not texts or any(not t.strip() for t in texts):
            faults.append(f"{where}: empty translation")
        if numerus != code_messages[key][2]:
            faults.append(f"{where}: plural forms differ from the code's")
        for t in texts:
            if placeholders(t) != placeholders(source):
                faults.append(f"{where}: placeholders {placeholders(t)} in {t!r}, source has {placeholders(source)}")
    for key in sorted(have):
        if key not in code_messages and have[key][3] not in ("vanished", "obsolete"):
            faults.append(f"{name}: [{key[0]}] {key[1]!r}: no longer in the code")
    return faults


def code_messages_of(folder, lupdate):
    """What lupdate extracts from the folder's sources."""
    files = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith((".cpp", ".h")))
    with tempfile.TemporaryDirectory() as tmp:
        ts = os.path.join(tmp, "code.ts")
        # The include path lets lupdate see the classes a .cpp file defines members of.
        include = os.path.dirname(os.path.abspath(folder))
        subprocess.run([lupdate, "-silent", "-locations", "none", "-no-obsolete", "-I", include, *files, "-ts", ts],
                       check=True, stdout=subprocess.DEVNULL)
        return messages(ts)


def check(folder, catalogues, lupdate, allowed):
    faults = [f"{name}:{line}: Cyrillic text outside tr(): {text!r}"
              for name, line, text in untranslated_literals(folder, allowed)]
    code = code_messages_of(folder, lupdate)
    if not catalogues:
        faults.append("no catalogue in ui/lang")
    for ts in catalogues:
        faults += catalogue_faults(code, ts)
    return faults


def catalogues_in(folder):
    lang = os.path.join(folder, "lang")
    if not os.path.isdir(lang):
        return []
    return sorted(os.path.join(lang, f) for f in os.listdir(lang) if re.fullmatch(r"quenvale_\w+\.ts", f))


def self_test(lupdate):
    """The checker on small trees, each with one fault it must report."""
    source = """#include <QObject>
// "Комментарий" is no text.
class TForm : public QObject {
  Q_OBJECT
  void Build() {
    tr("Сохранить");
    tr("Две "
       "строки");
    QCoreApplication::translate("Ctx", "Отмена");
    tr("%n файлов", "", 3);
    QString x = QStringLiteral("Latin only");
  }
};
static const char* kNoop = QT_TRANSLATE_NOOP("Ctx", "Пункт");
"""
    catalogue = """<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS><TS version="2.1" language="en">
<context><name>Ctx</name>
<message><source>Отмена</source><translation>Cancel</translation></message>
<message><source>Пункт</source><translation>Item</translation></message>
</context>
<context><name>TForm</name>
<message><source>Сохранить</source><translation>Save</translation></message>
<message><source>Две строки</source><translation>Two lines</translation></message>
<message numerus="yes"><source>%n файлов</source><translation><numerusform>%n file</numerusform><numerusform>%n files</numerusform></translation></message>
</context>
</TS>
"""
    cases = [
        ("clean", None, None, []),
        ("bare literal", ('tr("Сохранить");', 'QString y = QStringLiteral("Удалить");'), None,
         ["Cyrillic text outside tr()"]),
        ("wrong marker argument", ('tr("Сохранить");', 'tr("Сохранить", "Комментарий");'), None,
         ["Cyrillic text outside tr()"]),
        ("missing text", None, ("<message><source>Пункт</source><translation>Item</translation></message>", ""),
         ["missing"]),
        ("unfinished", None, ("<translation>Cancel</translation>", '<translation type="unfinished">Cancel</translation>'),
         ["not finished"]),
        ("empty", None, ("<translation>Save</translation>", "<translation></translation>"), ["empty translation"]),
        ("placeholder", None, ("%n files", "many files"), ["placeholders"]),
        ("stale", None, ("</context>\n</TS>", "<message><source>Старое</source><translation>Old</translation></message></context>\n</TS>"),
         ["no longer in the code"]),
    ]
    failures = 0
    for name, code_change, ts_change, expected in cases:
        with tempfile.TemporaryDirectory() as tmp:
            os.makedirs(os.path.join(tmp, "lang"))
            code, ts = source, catalogue
            if code_change:
                code = code.replace(*code_change)
            if ts_change:
                ts = ts.replace(*ts_change)
            with open(os.path.join(tmp, "Form.cpp"), "w", encoding="utf-8") as f:
                f.write(code)
            with open(os.path.join(tmp, "lang", "quenvale_en.ts"), "w", encoding="utf-8") as f:
                f.write(ts)
            faults = check(tmp, catalogues_in(tmp), lupdate, set())
            ok = (not faults) if not expected else all(any(e in f for f in faults) for e in expected)
            if not ok:
                failures += 1
                print(f"self-test {name}: expected {expected or 'no fault'}, got:")
                for fault in faults:
                    print("   ", fault)
    return failures


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        return 1 if self_test(argv[2]) else 0
    if len(argv) not in (3, 4):
        print(__doc__)
        return 2
    folder = os.path.join(argv[1], "ui")
    faults = check(folder, catalogues_in(folder), argv[2], read_allow_list(argv[3] if len(argv) > 3 else None))
    for fault in faults:
        print(fault)
    print(f"{len(faults)} fault(s)" if faults else "catalogues whole")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
