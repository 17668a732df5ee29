#!/usr/bin/python3
"""Makes tiny recognition models for the tests: ONNX graphs with the inputs, outputs and metadata the local
engine reads for each model kind, whose outputs always decode to one known text.

usage: make_sherpa_models.py <kind> <folder> <text> [--drop-meta KEY] [--static-frames]
kinds: paraformer, sense-voice, streaming (the streaming transducer's three files; its encoder is a recurrent
one that marks the first frame of every chunk, and the joiner emits the next character of the text there)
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


def streaming(folder, text):
    # The joiner picks the next character from the last one alone, so each character may appear once.
    if len(set(text)) != len(text):
        raise SystemExit("the streaming model's text must not repeat a character")
    tokens = ["<blk>", "<sos/eos>", "<unk>"]
    for ch in text:
        if ch not in tokens:
            tokens.append(ch)
    write_tokens(folder, tokens)
    vocab = len(tokens)
    chunk, frames_out, layers, hidden = 16, 4, 1, 4
    j = vocab  # the joiner dimension: the decoder's output is the one-hot code of the last token

    # Encoder: ignores the features; the first output frame of each chunk is marked active.
    enc_out = np.zeros((1, frames_out, j), dtype=np.float32)
    enc_out[0, 0, 0] = 1.0
    encoder = helper.make_graph(
        [helper.make_node("Constant", [], ["e"], value=numpy_helper.from_array(enc_out)),
         helper.make_node("Identity", ["e"], ["encoder_out"]),
         helper.make_node("Identity", ["h"], ["next_h"]),
         helper.make_node("Identity", ["c"], ["next_c"])],
        "encoder",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", chunk, 80]),
         helper.make_tensor_value_info("h", TensorProto.FLOAT, [layers, "N", hidden]),
         helper.make_tensor_value_info("c", TensorProto.FLOAT, [layers, "N", hidden])],
        [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, [1, frames_out, j]),
         helper.make_tensor_value_info("next_h", TensorProto.FLOAT, [layers, "N", hidden]),
         helper.make_tensor_value_info("next_c", TensorProto.FLOAT, [layers, "N", hidden])])
    enc_meta = {"model_type": "lstm", "num_encoder_layers": str(layers), "T": str(chunk),
                "decode_chunk_len": str(chunk), "rnn_hidden_size": str(hidden), "d_model": str(hidden),
                # the keys the program checks on the streaming model's encoder
                "encoder_dims": "1", "attention_dims": "1", "cnn_module_kernels": "1", "left_context_len": "1"}

    # Decoder: the one-hot code of the last token.
    eye = np.eye(vocab, j, dtype=np.float32)
    decoder = helper.make_graph(
        [helper.make_node("Constant", [], ["eye"], value=numpy_helper.from_array(eye)),
         helper.make_node("Constant", [], ["shape"], value=numpy_helper.from_array(np.array([-1], dtype=np.int64))),
         helper.make_node("Reshape", ["y", "shape"], ["y1"]),
         helper.make_node("Gather", ["eye", "y1"], ["decoder_out"], axis=0)],
        "decoder",
        [helper.make_tensor_value_info("y", TensorProto.INT64, ["N", 1])],
        [helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", j])])
    dec_meta = {"vocab_size": str(vocab), "context_size": "1"}

    # Joiner: on an active frame, the character after the last one (blank after the last character); otherwise
    # blank.
    nxt = np.full((j, vocab), -10.0, dtype=np.float32)
    ids = [tokens.index(ch) for ch in text]
    nxt[0, ids[0]] = 10.0
    for a, b in zip(ids, ids[1:]):
        nxt[a, b] = 10.0
    nxt[ids[-1], 0] = 10.0
    blank = np.full((1, vocab), -10.0, dtype=np.float32)
    blank[0, 0] = 10.0
    joiner = helper.make_graph(
        [helper.make_node("Constant", [], ["nxt"], value=numpy_helper.from_array(nxt)),
         helper.make_node("Constant", [], ["blank"], value=numpy_helper.from_array(blank)),
         helper.make_node("Constant", [], ["starts"], value=numpy_helper.from_array(np.array([0], dtype=np.int64))),
         helper.make_node("Constant", [], ["ends"], value=numpy_helper.from_array(np.array([1], dtype=np.int64))),
         helper.make_node("Constant", [], ["axes"], value=numpy_helper.from_array(np.array([1], dtype=np.int64))),
         helper.make_node("Constant", [], ["one"], value=numpy_helper.from_array(np.array([1.0], dtype=np.float32))),
         helper.make_node("Slice", ["encoder_out", "starts", "ends", "axes"], ["active"]),
         helper.make_node("Sub", ["one", "active"], ["idle"]),
         helper.make_node("MatMul", ["decoder_out", "nxt"], ["next_logits"]),
         helper.make_node("Mul", ["next_logits", "active"], ["a"]),
         helper.make_node("Mul", ["blank", "idle"], ["b"]),
         helper.make_node("Add", ["a", "b"], ["logit"])],
        "joiner",
        [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", j]),
         helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", j])],
        [helper.make_tensor_value_info("logit", TensorProto.FLOAT, ["N", vocab])])
    join_meta = {"joiner_dim": str(j)}

    for graph, name, meta in ((encoder, "encoder-epoch-99-avg-1.int8.onnx", enc_meta),
                              (decoder, "decoder-epoch-99-avg-1.onnx", dec_meta),
                              (joiner, "joiner-epoch-99-avg-1.int8.onnx", join_meta)):
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
        model.ir_version = 8
        for key, value in meta.items():
            entry = model.metadata_props.add()
            entry.key = key
            entry.value = value
        onnx.checker.check_model(model)
        onnx.save(model, os.path.join(folder, name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["paraformer", "sense-voice", "streaming"])
    parser.add_argument("folder")
    parser.add_argument("text")
    parser.add_argument("--drop-meta", default="")
    parser.add_argument("--static-frames", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.folder, exist_ok=True)
    if args.kind == "paraformer":
        paraformer(args.folder, args.text, args.drop_meta)
    elif args.kind == "streaming":
        streaming(args.folder, args.text)
    else:
        sense_voice(args.folder, args.text, args.drop_meta, args.static_frames)


if __name__ == "__main__":
    main()
