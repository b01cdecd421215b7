"""Writes a small speech model in whisper.cpp's ggml file format: real hyper-parameters for the
layout (multilingual vocabulary, 80 mel bands, 1500 audio frames) with a state of 8 and one
layer each, and weights chosen so that the decoder always prefers one token.

make_model.py OUT silent|word
  silent: the preferred token is the empty text, so the transcript is empty;
  word:   the preferred token is " tellan", so the transcript repeats it.
"""
import struct
import sys

N_VOCAB, AUDIO_CTX, STATE, HEADS, LAYERS, TEXT_CTX, MELS = 51865, 1500, 8, 1, 1, 16, 80
WORDS = ["", " ", " tellan"] + [chr(c) for c in range(ord("a"), ord("z") + 1)]


def tensor(out, name, shape, values=None):
    count = 1
    for n in shape:
        count *= n
    data = values if values is not None else [0.0] * count
    assert len(data) == count
    raw = name.encode()
    # Weight matrices (the convolutions too) are half floats, as the engine's kernels want.
    half = name.endswith(".weight") and len(shape) >= 2
    out.write(struct.pack("<iii", len(shape), len(raw), 1 if half else 0))
    out.write(struct.pack("<%di" % len(shape), *shape))
    out.write(raw)
    out.write(struct.pack("<%d%s" % (count, "e" if half else "f"), *data))


def main():
    path, mode = sys.argv[1], sys.argv[2]
    favourite = 0 if mode == "silent" else 2
    with open(path, "wb") as out:
        out.write(struct.pack("<I", 0x67676D6C))
        out.write(struct.pack("<11i", N_VOCAB, AUDIO_CTX, STATE, HEADS, LAYERS, TEXT_CTX, STATE, HEADS, LAYERS, MELS, 1))
        out.write(struct.pack("<ii", MELS, 201))
        out.write(b"\0" * (MELS * 201 * 4))
        out.write(struct.pack("<i", len(WORDS)))
        for word in WORDS:
            raw = word.encode()
            out.write(struct.pack("<I", len(raw)) + raw)

        s = STATE
        tensor(out, "encoder.positional_embedding", [s, AUDIO_CTX])
        tensor(out, "encoder.conv1.weight", [3, MELS, s])
        tensor(out, "encoder.conv1.bias", [1, s])
        tensor(out, "encoder.conv2.weight", [3, s, s])
        tensor(out, "encoder.conv2.bias", [1, s])
        tensor(out, "encoder.ln_post.weight", [s])
        tensor(out, "encoder.ln_post.bias", [s])
        for i in range(LAYERS):
            p = "encoder.blocks.%d." % i
            for name, shape in [("mlp_ln.weight", [s]), ("mlp_ln.bias", [s]), ("mlp.0.weight", [s, 4 * s]),
                                ("mlp.0.bias", [4 * s]), ("mlp.2.weight", [4 * s, s]), ("mlp.2.bias", [s]),
                                ("attn_ln.weight", [s]), ("attn_ln.bias", [s]), ("attn.query.weight", [s, s]),
                                ("attn.query.bias", [s]), ("attn.key.weight", [s, s]), ("attn.value.weight", [s, s]),
                                ("attn.value.bias", [s]), ("attn.out.weight", [s, s]), ("attn.out.bias", [s])]:
                tensor(out, p + name, shape)
        tensor(out, "decoder.positional_embedding", [s, TEXT_CTX])
        # The final norm's weight is zero and its bias the first axis, so every position's
        # logits are the first component of each token's embedding.
        embedding = [0.0] * (s * N_VOCAB)
        embedding[favourite * s] = 10.0
        tensor(out, "decoder.token_embedding.weight", [s, N_VOCAB], embedding)
        tensor(out, "decoder.ln.weight", [s])
        tensor(out, "decoder.ln.bias", [s], [1.0] + [0.0] * (s - 1))
        for i in range(LAYERS):
            p = "decoder.blocks.%d." % i
            for name, shape in [("mlp_ln.weight", [s]), ("mlp_ln.bias", [s]), ("mlp.0.weight", [s, 4 * s]),
                                ("mlp.0.bias", [4 * s]), ("mlp.2.weight", [4 * s, s]), ("mlp.2.bias", [s]),
                                ("attn_ln.weight", [s]), ("attn_ln.bias", [s]), ("attn.query.weight", [s, s]),
                                ("attn.query.bias", [s]), ("attn.key.weight", [s, s]), ("attn.value.weight", [s, s]),
                                ("attn.value.bias", [s]), ("attn.out.weight", [s, s]), ("attn.out.bias", [s]),
                                ("cross_attn_ln.weight", [s]), ("cross_attn_ln.bias", [s]),
                                ("cross_attn.query.weight", [s, s]), ("cross_attn.query.bias", [s]),
                                ("cross_attn.key.weight", [s, s]), ("cross_attn.value.weight", [s, s]),
                                ("cross_attn.value.bias", [s]), ("cross_attn.out.weight", [s, s]),
                                ("cross_attn.out.bias", [s])]:
                tensor(out, p + name, shape)


main()
