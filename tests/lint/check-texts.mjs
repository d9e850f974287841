// Keeps the web client's texts in its catalogues (web/lang/<code>.json):
// - no Cyrillic letter in a page or script of web/ (a visible text written
//   into the code instead of a catalogue; comments count too, so nothing slips);
// - catalogue keys are lowercase dotted ASCII;
// - every key the code names ({{key}} in a page, t('key') or a 'prefix.key'
//   literal in a script) exists in every catalogue.
// Usage: node tests/lint/check-texts.mjs [web folder]. Exits 1 on a finding.
import fs from 'node:fs';
import path from 'node:path';

const WEB = path.resolve(process.argv[2] || path.join(import.meta.dirname, '..', '..', 'web'));
const CYRILLIC = /[\u0400-\u04ff\u0500-\u052f]/u;
// Markers the server fills itself rather than from a catalogue.
const SERVER_MARKERS = new Set(['@lang']);

function walk(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    return e.isDirectory() ? walk(full) : [full];
  });
}

const problems = [];
const langDir = path.join(WEB, 'lang');
const catalogues = fs
  .readdirSync(langDir)
  .filter((n) => n.endsWith('.json'))
  .map((n) => {
    const file = path.join(langDir, n);
    try {
      return { name: n, texts: JSON.parse(fs.readFileSync(file, 'utf8')) };
    } catch (e) {
      problems.push(`${path.relative(WEB, file)}: not JSON (${e.message})`);
      return { name: n, texts: {} };
    }
  });
if (!catalogues.length) problems.push('web/lang: no catalogue');
for (const c of catalogues)
  for (const key of Object.keys(c.texts))
    if (!/^[a-z0-9_]+(\.[a-z0-9_]+)*$/.test(key))
      problems.push(`lang/${c.name}: key "${key}" is not lowercase dotted ASCII`);
const prefixes = new Set(catalogues.flatMap((c) => Object.keys(c.texts).map((k) => k.split('.')[0])));

function checkKey(rel, line, key) {
  for (const c of catalogues)
    if (!Object.hasOwn(c.texts, key)) problems.push(`${rel}:${line}: key "${key}" missing in lang/${c.name}`);
}

const files = walk(WEB).filter((f) => {
  const rel = path.relative(WEB, f);
  return (
    (rel.endsWith('.html') && !rel.includes(path.sep)) || (rel.startsWith('assets' + path.sep) && rel.endsWith('.js'))
  );
});
for (const file of files) {
  const rel = path.relative(WEB, file);
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  lines.forEach((text, i) => {
    const line = i + 1;
    if (CYRILLIC.test(text)) problems.push(`${rel}:${line}: Cyrillic text outside the catalogues: ${text.trim()}`);
    if (rel.endsWith('.html')) {
      for (const m of text.matchAll(/\{\{([^{}]*)\}\}/g)) {
        const key = m[1];
        if (key.startsWith('@')) {
          if (!SERVER_MARKERS.has(key)) problems.push(`${rel}:${line}: unknown server marker {{${key}}}`);
        } else checkKey(rel, line, key);
      }
    } else {
      for (const m of text.matchAll(/\bt\(\s*'([^']*)'\s*[,)]/g)) checkKey(rel, line, m[1]);
      // Keys kept in tables and passed to t() later; a literal followed by +
      // is the start of a key built at run time.
      for (const m of text.matchAll(/'([a-z][a-z0-9_]*)\.([a-z0-9_.]+)'(?!\s*\+)/g)) {
        if (!prefixes.has(m[1]) || /\.(js|css|html|json|svg)$/.test(m[0].slice(1, -1))) continue;
        checkKey(rel, line, m[1] + '.' + m[2]);
      }
    }
  });
}

if (problems.length) {
  console.error(problems.join('\n'));
  console.error(`${problems.length} problem(s) with the web client's texts`);
  process.exit(1);
}
console.log(`web texts: ${files.length} files, ${catalogues.length} catalogues, no problem`);
