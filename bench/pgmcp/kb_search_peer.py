"""The knowledge-base search in Python with sqlite3 and numpy: open the file read-only,
read the rows, decode the float32 vectors, cosine against the query, best 5.
Usage: kb_search_peer.py FILE QUERY_FILE SECONDS; prints searches per second."""
import sqlite3
import sys
import time

import numpy as np


def search(path, query, top_n=5):
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        cols = [r[1] for r in con.execute("PRAGMA table_info(chunks)")]
        gemini = "gemini_embedding" if "gemini_embedding" in cols else "NULL"
        rows = con.execute(
            "SELECT text, title, section, project_name, project_version, file_path, openai_embedding, "
            f"voyage_embedding, ollama_embedding, {gemini} FROM chunks WHERE 1=1").fetchall()
    finally:
        con.close()
    rows = [r for r in rows if None not in r[:6] and r[6] and len(r[6]) == 4 * len(query)]
    vectors = np.frombuffer(b"".join(r[6] for r in rows), dtype="<f4").reshape(len(rows), len(query))
    norms = np.linalg.norm(vectors, axis=1) * np.linalg.norm(query)
    sims = np.divide(vectors @ query, norms, out=np.zeros(len(rows), dtype=np.float32), where=norms != 0)
    best = np.argpartition(-sims, min(top_n, len(rows) - 1))[:top_n]
    best = best[np.argsort(-sims[best])]
    return [(rows[i][0], float(sims[i])) for i in best]


def main():
    path, query_file, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    query = np.fromfile(query_file, dtype="<f4")
    search(path, query)  # warm the page cache
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        top = search(path, query)
        n += 1
    elapsed = time.perf_counter() - start
    print(f"{n / elapsed:.3f} {top[0][0]}")


if __name__ == "__main__":
    main()
