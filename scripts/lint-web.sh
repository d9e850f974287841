#!/usr/bin/env bash
# ESLint and Prettier over the web client (web/) and the browser tests
# (tests/e2e/), and the check that the client's texts live in its catalogues
# (web/lang). The tools live in tests/lint, never in web/: that folder is
# packed into the program. Exits non-zero on any finding.
# --fix rewrites the files instead of checking them.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
LINT="$ROOT/tests/lint"
command -v npm >/dev/null || { echo "npm missing"; exit 1; }
# The pinned tools, installed again only when the lock file changed.
if [ ! -x "$LINT/node_modules/.bin/eslint" ] || [ ! -x "$LINT/node_modules/.bin/prettier" ] ||
  [ "$LINT/package-lock.json" -nt "$LINT/node_modules/.package-lock.json" ]; then
  (cd "$LINT" && npm ci --no-audit --no-fund --silent)
fi
cd "$ROOT"
PRETTIER=(--config tests/lint/.prettierrc --ignore-path tests/lint/.prettierignore)
if [ "${1:-}" = --fix ]; then
  "$LINT/node_modules/.bin/eslint" --config tests/lint/eslint.config.mjs --fix web tests/e2e
  "$LINT/node_modules/.bin/prettier" "${PRETTIER[@]}" --write --log-level warn web tests/e2e
  exit 0
fi
status=0
echo "== eslint"
"$LINT/node_modules/.bin/eslint" --config tests/lint/eslint.config.mjs --max-warnings 0 web tests/e2e || status=1
echo "== prettier"
"$LINT/node_modules/.bin/prettier" "${PRETTIER[@]}" --check --log-level warn web tests/e2e || status=1
echo "== texts in catalogues"
node "$LINT/check-texts.mjs" "$ROOT/web" || status=1
exit "$status"
