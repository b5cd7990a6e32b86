"""The simulated checkpoint import and training loop."""

import hashlib
import json
import os
import random
import sys
import time


def _sim_dir():
    stage = os.environ.get("STAGE_PATH", "")
    return os.path.join(stage, ".sim") if stage else ""


def scenario():
    d = _sim_dir()
    path = os.path.join(d, "scenario.json") if d else ""
    conf = {"step_time": 1.25, "jitter": 0.03, "mode": "ok"}
    if path and os.path.exists(path):
        with open(path) as f:
            conf.update(json.load(f))
    return conf


def record(**entries):
    d = _sim_dir()
    if not d:
        return
    os.makedirs(d, exist_ok=True)
    path = os.path.join(d, "record.json")
    data = {}
    if os.path.exists(path):
        with open(path) as f:
            data = json.load(f)
    data.update(entries)
    with open(path, "w") as f:
        json.dump(data, f, indent=2)


def token_digest():
    token = os.environ.get("HF_TOKEN", "")
    return hashlib.sha256(token.encode()).hexdigest() if token else ""


def import_ckpt(model, source, overwrite=False):
    token = os.environ.get("HF_TOKEN", "")
    print(f"NeMo I Importing {source} for {model.name}", flush=True)
    if not token.startswith("hf_"):
        raise RuntimeError(f"401 Client Error: Unauthorized for url: https://huggingface.co/{source[5:]}/resolve/main/config.json")
    home = os.environ.get("NEMO_HOME", "")
    target = os.path.join(home, "models", source[5:])
    os.makedirs(target, exist_ok=True)
    with open(os.path.join(target, "imported"), "w") as f:
        f.write("simulated checkpoint\n")
    print(f"NeMo I Checkpoint imported to {target}", flush=True)


def finetune(recipe):
    conf = scenario()
    trainer, strategy, data = recipe.trainer, recipe.trainer.strategy, recipe.data
    with open("/proc/self/cmdline", "rb") as f:
        cmdline = f.read().replace(b"\0", b" ").decode().strip()
    record(
        argv=sys.argv,
        cmdline=cmdline,
        tensor_parallel=strategy.tensor_model_parallel_size,
        pipeline_parallel=strategy.pipeline_model_parallel_size,
        global_batch_size=data.global_batch_size,
        micro_batch_size=data.micro_batch_size,
        seq_length=data.seq_length,
        packed_sequence_size=getattr(data.packed_sequence_specs, "packed_sequence_size", None),
        max_steps=trainer.max_steps,
        devices=trainer.devices,
        precision=trainer.plugins.name,
        peft=recipe.peft_scheme,
        hf_token_sha256=token_digest(),
        nemorun_home=os.environ.get("NEMORUN_HOME", ""),
        in_nemo_image=os.path.exists("/etc/nemo-sim-image"),
    )
    print(f"NeMo I Llama 3 {recipe.name}: TP={strategy.tensor_model_parallel_size} "
          f"PP={strategy.pipeline_model_parallel_size} GBS={data.global_batch_size}", flush=True)
    rng = random.Random(7)
    steps = trainer.max_steps
    gbs = data.global_batch_size
    for i in range(steps):
        if conf["mode"] == "crash" and i == 10:
            print("Traceback (most recent call last):\n  File \"train.py\", line 1, in <module>\n"
                  "torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB", flush=True)
            raise SystemExit(1)
        time.sleep(conf.get("sleep_s", 0))
        t = conf["step_time"] + rng.uniform(-conf["jitter"], conf["jitter"])
        timing = "" if conf["mode"] == "unparsable" else f" | train_step_timing in s: {t:.4g}"
        print(f"Training epoch 0, iteration {i}/{steps - 1} | lr: 0.0001 | global_batch_size: {gbs} | "
              f"global_step: {i} | reduced_train_loss: {2.5 - i * 0.01:.4g}{timing} | consumed_samples: {(i + 1) * gbs}",
              flush=True)
