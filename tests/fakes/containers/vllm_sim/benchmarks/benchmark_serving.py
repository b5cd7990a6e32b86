#!/usr/bin/env python3
"""This project's own serving benchmark client, for the inference tests.

It takes the command line of vLLM's benchmarks/benchmark_serving.py that the
agent's serving scripts use, really drives the server (streamed completions,
at most --max-concurrency requests at once, --num-prompts in all) and writes
the result file with the keys of the real client. A model the image's
configuration marks "noresult" makes it end without writing one.
"""

import argparse
import json
import math
import os
import random
import statistics
import sys
import threading
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime


def percentile(values, p):
    if not values:
        return 0.0
    s = sorted(values)
    k = (len(s) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def one_request(base, model, prompt_len, output_len, chat):
    words = " ".join(random.choice(["alpha", "beta", "gamma", "delta"]) for _ in range(prompt_len))
    if chat:
        url = base + "/v1/chat/completions"
        body = {"model": model, "messages": [{"role": "user", "content": words}], "max_completion_tokens": output_len,
                "stream": True, "ignore_eos": True}
    else:
        url = base + "/v1/completions"
        body = {"model": model, "prompt": words, "max_tokens": output_len, "stream": True, "ignore_eos": True}
    req = urllib.request.Request(url, data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
    start = time.perf_counter()
    stamps = []
    with urllib.request.urlopen(req, timeout=600) as resp:
        for raw in resp:
            line = raw.decode().strip()
            if not line.startswith("data:"):
                continue
            data = line[5:].strip()
            if data == "[DONE]":
                break
            json.loads(data)
            stamps.append(time.perf_counter())
    end = time.perf_counter()
    if not stamps:
        raise RuntimeError("no tokens streamed")
    ttft = stamps[0] - start
    itls = [b - a for a, b in zip(stamps, stamps[1:])]
    tpot = (end - stamps[0]) / (len(stamps) - 1) if len(stamps) > 1 else 0.0
    return {"ttft": ttft, "itl": itls, "tpot": tpot, "e2el": end - start, "input": prompt_len, "output": len(stamps)}


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", required=True)
    ap.add_argument("--backend", default="vllm")
    ap.add_argument("--base-url", required=True)
    ap.add_argument("--dataset-name", default="random")
    ap.add_argument("--random-input-len", type=int, default=1024)
    ap.add_argument("--random-output-len", type=int, default=128)
    ap.add_argument("--random-range-ratio", type=float, default=0.0)
    ap.add_argument("--num-prompts", type=int, default=1000)
    ap.add_argument("--max-concurrency", type=int)
    ap.add_argument("--request-rate", default="inf")
    ap.add_argument("--ignore-eos", action="store_true")
    ap.add_argument("--save-result", action="store_true")
    ap.add_argument("--percentile-metrics", default="ttft,tpot,itl")
    ap.add_argument("--result-dir", default=".")
    ap.add_argument("--result-filename")
    ap.add_argument("--use-chat-template", action="store_true")
    args = ap.parse_args(argv)
    if args.dataset_name != "random" or args.request_rate != "inf":
        sys.exit("this client knows only the random dataset at request rate inf")

    # vLLM's random dataset: lengths drawn from [floor(N * (1 - r)), ceil(N * (1 + r))],
    # a ratio of 1.0 or more refused (vllm/benchmarks/datasets.py, RandomDataset).
    r = args.random_range_ratio
    assert r < 1.0, "random_range_ratio must be < 1.0 to ensure a valid sampling range"

    def lengths(n):
        return random.randint(max(1, math.floor(n * (1 - r))), max(1, math.ceil(n * (1 + r))))

    def attempt(*a):
        # A failed request is counted, not fatal, as the real client's
        # RequestFuncOutput(success=False) is.
        try:
            return one_request(*a)
        except Exception as e:  # noqa: BLE001
            return {"error": str(e)}

    conc = args.max_concurrency or args.num_prompts
    print(f"Starting benchmark: {args.num_prompts} prompts, concurrency {conc}", flush=True)
    t0 = time.perf_counter()
    with ThreadPoolExecutor(max_workers=conc) as pool:
        futures = [pool.submit(attempt, args.base_url.rstrip("/"), args.model, lengths(args.random_input_len),
                               lengths(args.random_output_len), args.use_chat_template)
                   for _ in range(args.num_prompts)]
        outcomes = [f.result() for f in futures]
    results = [o for o in outcomes if "error" not in o]
    errors = [o["error"] for o in outcomes if "error" in o]
    duration = time.perf_counter() - t0

    ms = lambda xs: [x * 1000 for x in xs]
    ttft = ms(r["ttft"] for r in results)
    tpot = ms(r["tpot"] for r in results if r["output"] > 1)
    itl = ms(x for r in results for x in r["itl"])
    e2el = ms(r["e2el"] for r in results)
    total_in = sum(r["input"] for r in results)
    total_out = sum(r["output"] for r in results)
    out = {
        "date": datetime.now().strftime("%Y%m%d-%H%M%S"),
        "backend": args.backend,
        "model_id": args.model,
        "tokenizer_id": args.model,
        "num_prompts": args.num_prompts,
        "request_rate": "inf",
        "burstiness": 1.0,
        "max_concurrency": args.max_concurrency,
        "duration": duration,
        "completed": len(results),
        "failed": len(errors),
        "errors": errors,
        "total_input_tokens": total_in,
        "total_output_tokens": total_out,
        "request_throughput": len(results) / duration,
        "request_goodput": None,
        "output_throughput": total_out / duration,
        "total_token_throughput": (total_in + total_out) / duration,
    }
    for name, values in (("ttft", ttft), ("tpot", tpot), ("itl", itl), ("e2el", e2el)):
        out[f"mean_{name}_ms"] = statistics.fmean(values) if values else 0.0
        out[f"median_{name}_ms"] = statistics.median(values) if values else 0.0
        out[f"std_{name}_ms"] = statistics.pstdev(values) if values else 0.0
        out[f"p99_{name}_ms"] = percentile(values, 99)
    print(f"Mean TTFT (ms): {out['mean_ttft_ms']:.2f}  Mean ITL (ms): {out['mean_itl_ms']:.2f}", flush=True)

    try:
        with open("/etc/vllm-sim/config.json") as f:
            scenario = json.load(f).get("scenarios", {}).get(args.model, "")
    except OSError:
        scenario = ""
    if scenario == "noresult":
        print("(simulated: no result file written)", flush=True)
        return 0
    if args.save_result:
        os.makedirs(args.result_dir, exist_ok=True)
        with open(os.path.join(args.result_dir, args.result_filename), "w") as f:
            json.dump(out, f)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
