"""The three Llama recipes: a model description and a fine-tuning recipe."""

import types

import nemo_run as run
from nemo.collections.llm import _sim


def _recipes(model_name):
    def model():
        return run.Config(types.SimpleNamespace, name=model_name)

    def finetune_recipe(name="default", dir=None, num_nodes=1, num_gpus_per_node=8, peft_scheme="lora",
                        seq_length=2048):
        recipe = run.Partial(_sim.finetune)
        recipe.name = name
        recipe.dir = dir
        recipe.peft_scheme = peft_scheme
        recipe.trainer = types.SimpleNamespace(
            num_nodes=num_nodes, devices=num_gpus_per_node, max_steps=1000, plugins=None,
            strategy=types.SimpleNamespace(tensor_model_parallel_size=1, pipeline_model_parallel_size=1))
        recipe.data = types.SimpleNamespace(micro_batch_size=1, global_batch_size=128, seq_length=seq_length)
        recipe.log = types.SimpleNamespace(ckpt=object())
        return recipe

    return types.SimpleNamespace(model=model, finetune_recipe=finetune_recipe)


llama3_8b = _recipes("llama3_8b")
llama3_70b = _recipes("llama3_70b")
llama31_405b = _recipes("llama31_405b")
