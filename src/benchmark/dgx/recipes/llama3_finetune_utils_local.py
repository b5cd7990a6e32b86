"""Helpers of the single-node Llama 3 fine-tuning recipe (llama3_finetune_local.py).

The command line, the Hugging Face checkpoint of each model size and the NeMo 2
recipe settings that make one short, measurable fine-tuning run.
"""

import argparse
import os

# Model size -> (NeMo recipe module, Hugging Face checkpoint).
MODELS = {
    "8b": ("llama3_8b", "meta-llama/Meta-Llama-3-8B"),
    "70b": ("llama3_70b", "meta-llama/Meta-Llama-3-70B"),
    "405b": ("llama31_405b", "meta-llama/Llama-3.1-405B"),
}
FINETUNE_TYPES = ("lora", "full")
SEQ_LENGTH = 4096


def parse_cli_args(argv=None):
    p = argparse.ArgumentParser(description="Llama 3 fine-tuning on one node with NeMo's local executor")
    p.add_argument("-m", "--model_size", choices=sorted(MODELS), default="8b")
    p.add_argument("-c", "--compute_dtype", default="fp8", help="fp8 or bf16 (others run in bf16)")
    p.add_argument("-f", "--finetuning", choices=FINETUNE_TYPES, default="lora")
    p.add_argument("-mbs", "--micro_batch_size", type=int, default=1)
    p.add_argument("-gbs", "--global_batch_size", type=int, default=None)
    p.add_argument("-tp", "--tensor_parallel_size", type=int, default=None)
    p.add_argument("-pp", "--pipeline_parallel_size", type=int, default=None)
    p.add_argument("-s", "--max_steps", type=int, default=50)
    p.add_argument("-l", "--log_dir", default=None, help="experiment directory (default: $NEMORUN_HOME)")
    p.add_argument("-hf", "--hf_token", default=None,
                   help="Hugging Face token; prefer the HF_TOKEN environment variable, which other users cannot read")
    p.add_argument("-nh", "--nemo_home", default=None, help="NeMo home for the imported checkpoint (default: $NEMO_HOME)")
    p.add_argument("-ng", "--gpus_per_node", type=int, default=8)
    args = p.parse_args(argv)
    for name in ("micro_batch_size", "max_steps", "gpus_per_node"):
        if getattr(args, name) < 1:
            p.error(f"--{name} must be at least 1")
    if args.micro_batch_size != 1:
        # NeMo's fine-tuning data module takes packed sequences one per micro batch.
        p.error("--micro_batch_size must be 1: the recipe trains on packed sequences")
    return args


def default_parallelism(model_size, finetuning):
    """Tensor and pipeline parallelism when the command line gives none."""
    if model_size == "8b":
        return 1, 1
    if model_size == "70b":
        return (2, 1) if finetuning == "lora" else (4, 4)
    return (4, 1) if finetuning == "lora" else (8, 8)


def resolve(args):
    """Fills the settings the command line left open; returns a plain dict."""
    tp, pp = default_parallelism(args.model_size, args.finetuning)
    tp = args.tensor_parallel_size or tp
    pp = args.pipeline_parallel_size or pp
    if args.gpus_per_node % (tp * pp) != 0:
        raise SystemExit(f"error: {args.gpus_per_node} GPUs cannot be split into TP={tp} x PP={pp}")
    dp = args.gpus_per_node // (tp * pp)
    gbs = args.global_batch_size or 2 * dp
    if gbs % (args.micro_batch_size * dp) != 0:
        raise SystemExit(f"error: global batch size {gbs} is not a multiple of micro batch {args.micro_batch_size} x DP {dp}")
    token = args.hf_token or os.environ.get("HF_TOKEN", "")
    log_dir = args.log_dir or os.environ.get("NEMORUN_HOME") or os.getcwd()
    nemo_home = args.nemo_home or os.environ.get("NEMO_HOME") or os.path.join(log_dir, "nemo_home")
    recipe_module, hf_model = MODELS[args.model_size]
    return {
        "model_size": args.model_size,
        "dtype": args.compute_dtype,
        "finetuning": args.finetuning,
        "recipe_module": recipe_module,
        "hf_model": hf_model,
        "tp": tp,
        "pp": pp,
        "dp": dp,
        "mbs": args.micro_batch_size,
        "gbs": gbs,
        "max_steps": args.max_steps,
        "gpus": args.gpus_per_node,
        "log_dir": log_dir,
        "nemo_home": nemo_home,
        "token": token,
    }


def job_environment(settings):
    """Variables of the training processes (the token passes through the environment only)."""
    env = {
        "TRANSFORMERS_OFFLINE": os.environ.get("TRANSFORMERS_OFFLINE", "0"),
        "TOKENIZERS_PARALLELISM": "false",
        "NEMO_HOME": settings["nemo_home"],
        "HF_HOME": os.environ.get("HF_HOME", settings["nemo_home"]),
        "NCCL_NVLS_ENABLE": os.environ.get("NCCL_NVLS_ENABLE", "0"),
        "NVTE_DP_AMAX_REDUCE_INTERVAL": os.environ.get("NVTE_DP_AMAX_REDUCE_INTERVAL", "0"),
        "NVTE_ASYNC_AMAX_REDUCTION": os.environ.get("NVTE_ASYNC_AMAX_REDUCTION", "1"),
        "NVTE_FUSED_ATTN": os.environ.get("NVTE_FUSED_ATTN", "1"),
        "NVTE_FLASH_ATTN": os.environ.get("NVTE_FLASH_ATTN", "1"),
        "NEMO_LOG_MEMORY_USAGE": os.environ.get("NEMO_LOG_MEMORY_USAGE", "1"),
    }
    if settings["token"]:
        env["HF_TOKEN"] = settings["token"]
    return env


def configure_recipe(recipe, settings, precision):
    """Short run settings on a NeMo 2 fine-tuning recipe: parallelism, batch, steps, precision, no checkpoints."""
    trainer = recipe.trainer
    trainer.max_steps = settings["max_steps"]
    trainer.val_check_interval = settings["max_steps"]
    trainer.limit_val_batches = 0
    trainer.log_every_n_steps = 1
    trainer.enable_checkpointing = False
    trainer.num_nodes = 1
    trainer.devices = settings["gpus"]
    trainer.plugins = precision
    strategy = trainer.strategy
    strategy.tensor_model_parallel_size = settings["tp"]
    strategy.pipeline_model_parallel_size = settings["pp"]
    strategy.context_parallel_size = 1
    strategy.sequence_parallel = settings["tp"] > 1
    data = recipe.data
    data.micro_batch_size = settings["mbs"]
    data.global_batch_size = settings["gbs"]
    data.seq_length = SEQ_LENGTH
    if getattr(recipe, "log", None) is not None:
        recipe.log.ckpt = None
    return recipe


def describe(settings):
    return (f"Llama 3 {settings['model_size']} {settings['finetuning']} fine-tuning in {settings['dtype']}: "
            f"TP={settings['tp']} PP={settings['pp']} DP={settings['dp']} MBS={settings['mbs']} "
            f"GBS={settings['gbs']} steps={settings['max_steps']} GPUs={settings['gpus']}")


# Job states (torchx's AppState names) that mean a task did not do its work:
# it failed (a non-zero exit included), was cancelled, or was never launched.
# UNKNOWN is what the local executor reports for most finished jobs, so it is
# no failure; the training log's steps decide then.
FAILED_STATES = ("FAILED", "CANCELLED", "UNSUBMITTED")


def state_name(state):
    """"FAILED" for AppState.FAILED, a state given as text, or None."""
    if state is None:
        return None
    name = getattr(state, "name", None)
    return (name if isinstance(name, str) else str(state)).strip().upper()


def failed_tasks(exp):
    """Names of the experiment's tasks that failed, in the experiment's order.

    Reads both what `Experiment.status(return_dict=True)` reports (one dict per
    job with its "status") and the state each job's wait ended in (`job.state`),
    which the local executor keeps when its status says UNKNOWN.
    """
    reported = exp.status(return_dict=True) or {}
    names = list(reported)
    waited = {}
    for job in getattr(exp, "jobs", None) or []:
        waited[job.id] = getattr(job, "state", None)
        if job.id not in reported:
            names.append(job.id)
    failed = []
    for name in names:
        entry = reported.get(name)
        status = entry.get("status") if isinstance(entry, dict) else entry
        states = {state_name(status), state_name(waited.get(name))}
        if any(s in FAILED_STATES for s in states):
            failed.append(name)
    return failed
