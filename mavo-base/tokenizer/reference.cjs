// The reference cl100k_base encoder of the npm package, for the comparison
// test and the benchmark.
//   node reference.cjs ids <file.json>    JSON array of texts -> JSON array of token-id arrays
//   node reference.cjs count <file>       whole file as UTF-8 text -> count, then milliseconds
const fs = require("fs");
const { get_encoding } = require("tiktoken");

const [mode, file] = process.argv.slice(2);
const enc = get_encoding("cl100k_base");
if (mode === "ids") {
  const texts = JSON.parse(fs.readFileSync(file, "utf8"));
  const out = texts.map((t) => Array.from(enc.encode(t, "all")));
  process.stdout.write(JSON.stringify(out));
} else if (mode === "count") {
  const text = fs.readFileSync(file, "utf8");
  const t0 = process.hrtime.bigint();
  const n = enc.encode(text, "all").length;
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  process.stdout.write(`${n} ${ms.toFixed(1)}\n`);
} else {
  process.stderr.write("usage: reference.cjs ids|count <file>\n");
  process.exit(2);
}
enc.free();
