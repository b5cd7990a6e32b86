#!/usr/bin/env python3
"""Single-node Llama 3 fine-tuning benchmark with NeMo 2 and NeMo-Run's local executor.

Imports the Hugging Face checkpoint into NeMo home (once), then runs a short
LoRA or full fine-tuning job with torchrun on this node's GPUs. NeMo-Run keeps
the experiment under <log dir>/experiments; its training logs carry NeMo's
progress lines ("Training epoch E, iteration I/N | ... | train_step_timing in s: T").

The Hugging Face token comes from HF_TOKEN (or -hf, which every user of the
machine can read on the command line).
"""

import sys

from llama3_finetune_utils_local import (SEQ_LENGTH, configure_recipe, describe, failed_tasks, job_environment,
                                         parse_cli_args, resolve)


def main(argv=None):
    args = parse_cli_args(argv)
    settings = resolve(args)
    if not settings["token"]:
        print("error: no Hugging Face token: set HF_TOKEN (the Llama 3 checkpoints are gated)", file=sys.stderr)
        return 2

    import nemo_run as run
    from nemo.collections import llm
    from nemo.collections.llm.recipes.precision.mixed_precision import bf16_mixed, bf16_with_fp8_mixed

    print(describe(settings), flush=True)
    recipes = getattr(llm.recipes, settings["recipe_module"])
    env = job_environment(settings)

    importer = run.Partial(
        llm.import_ckpt, model=recipes.model(), source=f"hf://{settings['hf_model']}", overwrite=False)
    precision = bf16_with_fp8_mixed() if settings["dtype"] == "fp8" else bf16_mixed()
    name = f"llama3_{settings['model_size']}_{settings['finetuning']}"
    recipe = recipes.finetune_recipe(
        name=name,
        dir=settings["log_dir"],
        num_nodes=1,
        num_gpus_per_node=settings["gpus"],
        peft_scheme="lora" if settings["finetuning"] == "lora" else None,
        seq_length=SEQ_LENGTH,
        # Every micro batch one packed sequence of SEQ_LENGTH tokens (SQuAD's
        # samples are a few hundred tokens each): the steps train the tokens
        # the throughput figures count.
        packed_sequence=True,
    )
    configure_recipe(recipe, settings, precision)

    local = run.LocalExecutor(ntasks_per_node=1, env_vars=env)
    trainer = run.LocalExecutor(ntasks_per_node=settings["gpus"], launcher="torchrun", env_vars=env)
    with run.Experiment(f"{name}_{settings['dtype']}", base_dir=settings["log_dir"], log_level="INFO") as exp:
        exp.add(importer, executor=local, name="import_ckpt")
        exp.add(recipe, executor=trainer, name="finetune")
        exp.run(sequential=True, detach=False)
        failed = failed_tasks(exp)
    if failed:
        print(f"error: experiment tasks failed: {', '.join(failed)}", file=sys.stderr)
        return 1
    print("Fine-tuning finished", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
