// Applies the TLS session file of a SQL connection (TELLAN_DBHUB_TLS_FILE: mode, CA, client
// pair) to every TLS connection the database drivers open: DBHub's connection string only
// says whether TLS is used. A Windows domain from the file goes into the DSN's parameters.
// Loaded by the first line of DBHub's entry script.
import { readFileSync } from "node:fs";
import { syncBuiltinESMExports } from "node:module";
import tls from "node:tls";

const file = process.env.TELLAN_DBHUB_TLS_FILE;
if (file) {
  const session = JSON.parse(readFileSync(file, "utf8"));
  const verify = session.mode === "verify-ca" || session.mode === "verify-full";
  const extra = {
    rejectUnauthorized: verify,
    ...(session.ca ? { ca: session.ca } : {}),
    ...(session.cert ? { cert: session.cert, key: session.key } : {}),
    ...(session.mode === "verify-ca" ? { checkServerIdentity: () => undefined } : {}),
  };
  const connect = tls.connect;
  tls.connect = function (...args) {
    const at = args.findIndex((a) => a && typeof a === "object");
    if (at >= 0) args[at] = { ...args[at], ...extra };
    else args.push({ ...extra });
    return connect.apply(this, args);
  };
  syncBuiltinESMExports();
  // A Windows domain account signs in with NTLM, which DBHub takes from the DSN's parameters.
  if (session.ntlmDomain && process.env.TELLAN_DBHUB_DSN?.startsWith("sqlserver://"))
    process.env.TELLAN_DBHUB_DSN += "&authentication=ntlm&domain=" + encodeURIComponent(session.ntlmDomain);
}
