"""The three Llama recipes: a model description and a fine-tuning recipe."""

import types

import nemo_run as run
from nemo.collections.llm import _sim


def _recipes(model_name):
    def model():
        return run.Config(types.SimpleNamespace, name=model_name)

    # NeMo 2's signature (nemo/collections/llm/recipes/llama3_8b.py): packed
    # sequences by default only in performance mode; 4096 tokens per packed
    # sequence, 2048 otherwise, unless seq_length says.
    def finetune_recipe(dir=None, name="default", num_nodes=1, num_gpus_per_node=8, peft_scheme="lora",
                        seq_length=None, packed_sequence=None, performance_mode=False):
        if packed_sequence is None:
            packed_sequence = performance_mode
        if seq_length is None:
            seq_length = 4096 if packed_sequence else 2048
        recipe = run.Partial(_sim.finetune)
        recipe.name = name
        recipe.dir = dir
        recipe.peft_scheme = peft_scheme
        recipe.trainer = types.SimpleNamespace(
            num_nodes=num_nodes, devices=num_gpus_per_node, max_steps=1000, plugins=None,
            strategy=types.SimpleNamespace(tensor_model_parallel_size=1, pipeline_model_parallel_size=1))
        recipe.data = types.SimpleNamespace(micro_batch_size=1, global_batch_size=128, seq_length=seq_length,
                                            packed_sequence_specs=None, dataset_kwargs={})
        if packed_sequence:
            recipe.data.dataset_kwargs = {"pad_to_max_length": True}
            recipe.data.packed_sequence_specs = types.SimpleNamespace(packed_sequence_size=seq_length)
        recipe.log = types.SimpleNamespace(ckpt=object())
        return recipe

    return types.SimpleNamespace(model=model, finetune_recipe=finetune_recipe)


llama3_8b = _recipes("llama3_8b")
llama3_70b = _recipes("llama3_70b")
llama31_405b = _recipes("llama31_405b")
