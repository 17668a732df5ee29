#!/usr/bin/python3
"""Makes tiny recognition models for the tests: ONNX graphs with the inputs, outputs and metadata the local
engine reads for each model kind, whose outputs always decode to one known text.

usage: make_sherpa_models.py <kind> <folder> <text> [--drop-meta KEY] [--static-frames]
kinds: paraformer, sense-voice
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FEATURE_DIM = 560  # 80 filter banks stacked over a window of 7 frames
BASE_TOKENS = ["<blank>", "<s>", "</s>"]
PROMPT_TOKENS = ["<|zh|>", "<|en|>", "<|ja|>", "<|ko|>", "<|yue|>", "<|auto|>", "<|NEUTRAL|>", "<|Speech|>",
                 "<|withitn|>", "<|woitn|>"]


def vocabulary(text, with_prompts):
    tokens = list(BASE_TOKENS)
    if with_prompts:
        tokens += PROMPT_TOKENS
    for ch in text:
        if ch not in tokens:
            tokens.append(ch)
    return tokens


def write_tokens(folder, tokens):
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, t in enumerate(tokens):
            f.write(f"{t} {i}\n")


def cmvn_metadata():
    return {
        "lfr_window_size": "7",
        "lfr_window_shift": "6",
        "neg_mean": ",".join(["0"] * FEATURE_DIM),
        "inv_stddev": ",".join(["1"] * FEATURE_DIM),
    }


def save(model, folder, meta, drop):
    for key, value in meta.items():
        if key == drop:
            continue
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = value
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, "model.int8.onnx"))


def one_hot_rows(ids, vocab_size):
    rows = np.full((len(ids), vocab_size), -10.0, dtype=np.float32)
    for r, i in enumerate(ids):
        rows[r, i] = 0.0
    return rows


def paraformer(folder, text, drop):
    tokens = vocabulary(text, False)
    write_tokens(folder, tokens)
    ids = [tokens.index(ch) for ch in text] + [tokens.index("</s>")]
    logits = one_hot_rows(ids, len(tokens))[np.newaxis, :, :]
    graph = helper.make_graph(
        [
            helper.make_node("Constant", [], ["logits_c"], value=numpy_helper.from_array(logits)),
            helper.make_node("Identity", ["logits_c"], ["logits"]),
            helper.make_node("Constant", [], ["token_num_c"],
                             value=numpy_helper.from_array(np.array([len(ids)], dtype=np.int32))),
            helper.make_node("Identity", ["token_num_c"], ["token_num"]),
        ],
        "paraformer",
        [helper.make_tensor_value_info("speech", TensorProto.FLOAT, ["N", "T", FEATURE_DIM]),
         helper.make_tensor_value_info("speech_lengths", TensorProto.INT32, ["N"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, len(ids), len(tokens)]),
         helper.make_tensor_value_info("token_num", TensorProto.INT32, [1])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    meta = {"vocab_size": str(len(tokens))}
    meta.update(cmvn_metadata())
    save(model, folder, meta, drop)


def sense_voice(folder, text, drop, static_frames):
    tokens = vocabulary(text, True)
    write_tokens(folder, tokens)
    blank = 0
    # Four prompt frames (language, emotion, event, text normalisation), then the text with a blank between
    # characters so that repeated characters survive the collapse, then blanks.
    ids = [tokens.index(t) for t in ("<|zh|>", "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>")]
    for ch in text:
        ids += [tokens.index(ch), blank]
    max_frames = 8000
    ids += [blank] * (max_frames - len(ids))
    pattern = one_hot_rows(ids, len(tokens))[np.newaxis, :, :]
    nodes = [helper.make_node("Constant", [], ["pattern"], value=numpy_helper.from_array(pattern))]
    if static_frames:
        # A model that ignores the input length: its time axis is fixed.
        nodes.append(helper.make_node("Constant", [], ["end"],
                                      value=numpy_helper.from_array(np.array([len(text) * 2 + 4], dtype=np.int64))))
    else:
        nodes += [
            helper.make_node("Shape", ["x"], ["x_shape"]),
            helper.make_node("Constant", [], ["one"], value=numpy_helper.from_array(np.array([1], dtype=np.int64))),
            helper.make_node("Constant", [], ["two"], value=numpy_helper.from_array(np.array([2], dtype=np.int64))),
            helper.make_node("Constant", [], ["four"], value=numpy_helper.from_array(np.array([4], dtype=np.int64))),
            helper.make_node("Slice", ["x_shape", "one", "two"], ["t"]),
            helper.make_node("Add", ["t", "four"], ["end"]),
        ]
    nodes += [
        helper.make_node("Constant", [], ["zero"], value=numpy_helper.from_array(np.array([0], dtype=np.int64))),
        helper.make_node("Constant", [], ["axis"], value=numpy_helper.from_array(np.array([1], dtype=np.int64))),
        helper.make_node("Slice", ["pattern", "zero", "end", "axis"], ["logits"]),
    ]
    graph = helper.make_graph(
        nodes,
        "sense_voice",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", FEATURE_DIM]),
         helper.make_tensor_value_info("x_length", TensorProto.INT32, ["N"]),
         helper.make_tensor_value_info("language", TensorProto.INT32, ["N"]),
         helper.make_tensor_value_info("text_norm", TensorProto.INT32, ["N"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "T4", len(tokens)])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    meta = {
        "vocab_size": str(len(tokens)),
        "normalize_samples": "0",
        "lang_zh": str(tokens.index("<|zh|>")),
        "lang_en": str(tokens.index("<|en|>")),
        "lang_ja": str(tokens.index("<|ja|>")),
        "lang_ko": str(tokens.index("<|ko|>")),
        "lang_yue": str(tokens.index("<|yue|>")),
        "lang_auto": str(tokens.index("<|auto|>")),
        "with_itn": str(tokens.index("<|withitn|>")),
        "without_itn": str(tokens.index("<|woitn|>")),
    }
    meta.update(cmvn_metadata())
    save(model, folder, meta, drop)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["paraformer", "sense-voice"])
    parser.add_argument("folder")
    parser.add_argument("text")
    parser.add_argument("--drop-meta", default="")
    parser.add_argument("--static-frames", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.folder, exist_ok=True)
    if args.kind == "paraformer":
        paraformer(args.folder, args.text, args.drop_meta)
    else:
        sense_voice(args.folder, args.text, args.drop_meta, args.static_frames)


if __name__ == "__main__":
    main()
