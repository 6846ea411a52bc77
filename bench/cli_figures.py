#!/usr/bin/python3
"""The command-line tool: import and export of N companies (default 1,000) into a fresh data
folder, each timed from process start to exit, best of `runs`.

    bench/cli_figures.py [build/bench/bin/voramo-cli] [companies] [runs]
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PREFS = ["東京都", "大阪府", "愛知県", "福岡県", "北海道"]


def companies_csv(n):
    rows = ["会社名,法人番号,都道府県,所在地,メール,企業URL,業種,従業員数"]
    for i in range(n):
        rows.append(f"株式会社ベンチ{i:05d},,{PREFS[i % len(PREFS)]},千代田区丸の内{i}-1,"
                    f"info@c{i}.localhost,https://www.c{i}.localhost/,情報通信業,{10 + i % 300}")
    return "\n".join(rows) + "\n"


def timed(argv, env):
    t0 = time.monotonic()
    done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    secs = time.monotonic() - t0
    if done.returncode != 0:
        raise RuntimeError(f"{argv[1:]} failed: {done.stderr.decode(errors='replace')}")
    return secs, done.stdout


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench", "bin", "voramo-cli")
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    best_import = best_export = None
    size = 0
    for _ in range(runs):
        with tempfile.TemporaryDirectory() as tmp:
            env = {**os.environ, "KELVARO_DATA_DIR": os.path.join(tmp, "data"),
                   "KELVARO_LOG_DIR": os.path.join(tmp, "logs"), "KELVARO_EVIDENCE_DIR": os.path.join(tmp, "evidence"),
                   "HOME": tmp}
            env.pop("DATABASE_URL", None)
            src = os.path.join(tmp, "companies.csv")
            with open(src, "w", encoding="utf-8") as f:
                f.write(companies_csv(n))
            t_import, _ = timed([binary, "companies", "import", src], env)
            t_export, out = timed([binary, "companies", "export"], env)
            size = len(out)
            best_import = t_import if best_import is None else min(best_import, t_import)
            best_export = t_export if best_export is None else min(best_export, t_export)
    print(f"voramo-cli, {n} companies (best of {runs}, whole process):")
    print(f"  companies import  {best_import * 1000:8.1f} ms")
    print(f"  companies export  {best_export * 1000:8.1f} ms  ({size / 1024:.0f} KiB of CSV)")


if __name__ == "__main__":
    main()
