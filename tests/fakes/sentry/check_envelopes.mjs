// Independent check of recorded envelopes: parses each with the error
// tracker's own JavaScript SDK (@sentry/core) and prints what it understood.
//
//   node check_envelopes.mjs envelopes RECORD.jsonl  -> one JSON line per request:
//        {"path", "headers", "envelope": [header, [[itemHeader, payload], ...]]}
//   node check_envelopes.mjs dsn DSN...              -> one JSON line per DSN:
//        {"dsn", "valid", "publicKey", "host", "port", "path", "projectId", "endpoint"}
import { readFileSync } from "node:fs";
import { parseEnvelope, makeDsn, getEnvelopeEndpointWithUrlEncodedAuth } from "@sentry/core";

const [mode, ...args] = process.argv.slice(2);
const decoder = new TextDecoder("utf-8", { fatal: true });

if (mode === "envelopes") {
  const lines = readFileSync(args[0], "utf8").split("\n").filter((l) => l.length > 0);
  for (const line of lines) {
    const rec = JSON.parse(line);
    const body = Buffer.from(rec.body_b64, "base64");
    const [header, items] = parseEnvelope(new Uint8Array(body));
    const parsed = items.map(([itemHeader, payload]) => {
      // Items with a length come back as bytes: they must be valid UTF-8 JSON.
      const value = payload instanceof Uint8Array ? JSON.parse(decoder.decode(payload)) : payload;
      return [itemHeader, value];
    });
    process.stdout.write(JSON.stringify({ path: rec.path, headers: rec.headers, envelope: [header, parsed] }) + "\n");
  }
} else if (mode === "dsn") {
  for (const text of args) {
    const dsn = makeDsn(text);
    const out = { dsn: text, valid: Boolean(dsn) };
    if (dsn) {
      Object.assign(out, {
        publicKey: dsn.publicKey, host: dsn.host, port: dsn.port, path: dsn.path, projectId: dsn.projectId,
        endpoint: getEnvelopeEndpointWithUrlEncodedAuth(dsn).split("?")[0],
      });
    }
    process.stdout.write(JSON.stringify(out) + "\n");
  }
} else {
  process.stderr.write("usage: check_envelopes.mjs envelopes FILE | dsn DSN...\n");
  process.exit(2);
}
