"""`vllm serve MODEL [options]`: a small OpenAI-compatible server that streams
tokens at the image's configured time to first token and inter-token latency.

Per-model scenarios from /etc/vllm-sim/config.json ("scenarios": {model: name}),
or for every model from the environment variable VLLM_SIM_SCENARIO:
  die       exits 3 while starting, before it ever answers /health
  stall     never becomes healthy: logs one line to standard error, then
            nothing more (a server hung while loading)
  slowstart becomes healthy only after "slowstart_s" of the configuration,
            logging a download's progress to standard error every second
            meanwhile, as huggingface_hub's progress bars do while the model
            is fetched
  noresult  serves normally (the client then writes no result file)
  flaky     every third completion request fails with status 500
  gated     the model is gated on the Hub: without HF_TOKEN ("hf_...") the
            download fails as huggingface_hub's does (GatedRepoError, 401)
            and the server exits 1; with it the model is fetched into the
            Hugging Face cache (HF_HOME, default ~/.cache/huggingface:
            hub/models--ORG--NAME/) unless already there

As vLLM's server, it refuses a request whose prompt and completion together
exceed --max-model-len (each prompt word counts as one token) with status 400
and vLLM's message ("This model's maximum context length is N tokens. However,
you requested M tokens ...", vllm/entrypoints/openai/serving_engine.py).
  unready   (with --nim) answers, but /v1/health/ready says 503 for ever

`vllm bench serve ARGS` runs the image's serving client (the one of its
Git repository, also kept at /opt/vllm-sim/benchmarks) with ARGS.

With --nim it starts as an NVIDIA NIM does: it listens at once, answers
GET /v1/health/ready with 503 while the model loads ("startup_s" of the
configuration) and 200 afterwards, and refuses completions with 503 until then.
"""

import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from vllm import __version__, config


def serve(argv):
    ap = argparse.ArgumentParser(prog="vllm serve")
    ap.add_argument("model")
    ap.add_argument("--host", default="0.0.0.0")
    ap.add_argument("--port", type=int, default=8000)
    ap.add_argument("--config")
    ap.add_argument("--gpu-memory-utilization", type=float)
    ap.add_argument("--tensor-parallel-size", type=int, default=1)
    ap.add_argument("--max-num-seqs", type=int)
    ap.add_argument("--max-model-len", type=int)
    ap.add_argument("--nim", action="store_true")
    args, unknown = ap.parse_known_args(argv)
    cfg = config()
    ttft = cfg.get("ttft_ms", 50) / 1000.0
    itl = cfg.get("itl_ms", 10) / 1000.0
    scenario = os.environ.get("VLLM_SIM_SCENARIO") or cfg.get("scenarios", {}).get(args.model, "")
    print(f"INFO vllm {__version__} serving {args.model} tp={args.tensor_parallel_size} "
          f"mem={args.gpu_memory_utilization} seqs={args.max_num_seqs} extra={unknown}", file=sys.stderr, flush=True)
    if args.config:
        with open(args.config) as f:
            print("INFO config:\n" + f.read(), file=sys.stderr, flush=True)
    if scenario == "gated":
        repo = "models--" + args.model.replace("/", "--")
        hub = os.path.join(os.environ.get("HF_HOME") or os.path.expanduser("~/.cache/huggingface"), "hub", repo)
        marker = os.path.join(hub, "snapshots", "0123456789abcdef", "config.json")
        if os.path.exists(marker):
            print(f"INFO {args.model} found in the Hugging Face cache {hub}", file=sys.stderr, flush=True)
        elif not os.environ.get("HF_TOKEN", "").startswith("hf_"):
            print("huggingface_hub.errors.GatedRepoError: 401 Client Error. Cannot access gated repo for url "
                  f"https://huggingface.co/{args.model}/resolve/main/config.json.\n"
                  f"Access to model {args.model} is restricted. You must have access to it and be authenticated "
                  "to access it. Please log in.", file=sys.stderr, flush=True)
            sys.exit(1)
        else:
            os.makedirs(os.path.dirname(marker), exist_ok=True)
            with open(marker, "w") as f:
                f.write("{}\n")
            print(f"INFO downloaded {args.model} into {hub}", file=sys.stderr, flush=True)
    startup_s = cfg.get("startup_s", 1)
    ready_at = [time.monotonic() + startup_s]
    if args.nim:
        if scenario == "unready":
            ready_at[0] = float("inf")
        if scenario == "die":
            def die():
                time.sleep(startup_s)
                print("ERROR simulated: CUDA out of memory while loading the weights", file=sys.stderr, flush=True)
                os._exit(3)
            threading.Thread(target=die, daemon=True).start()
    else:
        time.sleep(startup_s)
    if scenario == "die" and not args.nim:
        print("ERROR simulated: CUDA out of memory while loading the weights", file=sys.stderr, flush=True)
        sys.exit(3)
    if scenario == "stall":
        print("INFO still loading weights...", file=sys.stderr, flush=True)
        while True:
            time.sleep(3600)
    if scenario == "slowstart":
        total = cfg.get("slowstart_s", 60)
        began = time.monotonic()
        while time.monotonic() - began < total:
            done = (time.monotonic() - began) / total
            print(f"model-00001-of-00002.safetensors: {done:4.0%} {done * 4.97:.2f}G/4.97G", file=sys.stderr, flush=True)
            time.sleep(1)

    counter = [0]
    counter_lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def _json(self, code, obj):
            body = json.dumps(obj).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def ready(self):
            return time.monotonic() >= ready_at[0]

        def do_GET(self):
            if args.nim and self.path == "/v1/health/ready":
                if self.ready():
                    self._json(200, {"object": "health.response", "message": "Service is ready."})
                else:
                    self._json(503, {"object": "health.response", "message": "Service is not ready."})
            elif args.nim and self.path == "/v1/health/live":
                self._json(200, {"object": "health.response", "message": "Service is live."})
            elif self.path == "/health":
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif self.path == "/v1/models":
                self._json(200, {"object": "list", "data": [{"id": args.model, "object": "model"}]})
            else:
                self._json(404, {"error": "not found"})

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            try:
                req = json.loads(self.rfile.read(n) or b"{}")
            except ValueError:
                return self._json(400, {"error": "bad json"})
            chat = self.path == "/v1/chat/completions"
            if self.path not in ("/v1/completions", "/v1/chat/completions"):
                return self._json(404, {"error": "not found"})
            if args.nim and not self.ready():
                return self._json(503, {"error": "model is still loading"})
            if req.get("model") != args.model:
                return self._json(404, {"error": f"model {req.get('model')} is not served"})
            tokens = int(req.get("max_tokens") or req.get("max_completion_tokens") or 16)
            if chat:
                prompt = " ".join(str(m.get("content", "")) for m in req.get("messages", []))
            else:
                prompt = str(req.get("prompt", ""))
            prompt_tokens = len(prompt.split())
            if args.max_model_len and prompt_tokens + tokens > args.max_model_len:
                return self._json(400, {"object": "error", "type": "BadRequestError", "code": 400, "message": (
                    f"This model's maximum context length is {args.max_model_len} tokens. However, you requested "
                    f"{prompt_tokens + tokens} tokens ({prompt_tokens} in the messages, {tokens} in the completion). "
                    "Please reduce the length of the messages or completion.")})
            if scenario == "flaky":
                with counter_lock:
                    counter[0] += 1
                    fails = counter[0] % 3 == 0
                if fails:
                    return self._json(500, {"object": "error", "type": "InternalServerError", "code": 500,
                                            "message": "simulated engine failure"})
            if not req.get("stream"):
                # The whole answer at once, after the time its tokens take.
                time.sleep(ttft + max(0, tokens - 1) * itl)
                text = "".join(f" t{i}" for i in range(tokens))
                usage = {"completion_tokens": tokens}
                if chat:
                    return self._json(200, {"object": "chat.completion", "model": args.model, "usage": usage,
                                            "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                                                         "finish_reason": "length"}]})
                return self._json(200, {"object": "text_completion", "model": args.model, "usage": usage,
                                        "choices": [{"index": 0, "text": text, "finish_reason": "length"}]})
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()

            def chunk(data):
                payload = f"data: {data}\n\n".encode()
                self.wfile.write(f"{len(payload):x}\r\n".encode() + payload + b"\r\n")
                self.wfile.flush()

            start = time.monotonic()
            for i in range(tokens):
                # Each token at its own deadline, so that latencies do not drift.
                due = start + ttft + i * itl
                time.sleep(max(0.0, due - time.monotonic()))
                if chat:
                    delta = {"choices": [{"index": 0, "delta": {"content": f" t{i}"}}]}
                else:
                    delta = {"choices": [{"index": 0, "text": f" t{i}"}]}
                chunk(json.dumps(delta))
            chunk("[DONE]")
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()

    class Server(ThreadingHTTPServer):
        # Room for a whole concurrency level's connections at once.
        request_queue_size = 256

    srv = Server((args.host, args.port), Handler)
    srv.daemon_threads = True
    print(f"INFO Uvicorn running on http://{args.host}:{args.port}", file=sys.stderr, flush=True)
    srv.serve_forever()


# The image's own serving client, as `vllm bench serve` of vLLM 0.10 and later
# (vllm/benchmarks/serve.py) is: the same command line and result file as the
# client in the image's Git repository.
BENCH_CLIENT = "/opt/vllm-sim/benchmarks/benchmark_serving.py"


def main(argv):
    if len(argv) >= 3 and argv[1] == "bench" and argv[2] == "serve":
        if "--help" in argv[3:]:
            print("usage: vllm bench serve [options]")
            return 0
        os.execv(sys.executable, [sys.executable, BENCH_CLIENT] + argv[3:])
    if len(argv) < 2 or argv[1] != "serve":
        print("usage: vllm {serve,bench serve} ...", file=sys.stderr)
        return 2
    serve(argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
