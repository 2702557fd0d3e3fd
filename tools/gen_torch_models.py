#!/usr/bin/python3
"""Writes small actor networks exported by PyTorch, one per building block.

Needs Debian's python3-torch (only to regenerate; the tests read the committed files):
    /usr/bin/python3 tools/gen_torch_models.py [output_dir]
The default output directory is tests/support/models. Each model "torch_<block>.onnx" gets a
"torch_<block>.expected.txt" holding a test input on line 1 and PyTorch's output for it on line 2,
so the predictor test compares against PyTorch without needing it. Models exported with a dynamic
batch get an input of two batch entries.
"""

import io
import os
import sys
import warnings

import numpy as np
import torch
from torch import nn

warnings.filterwarnings("ignore")
torch.set_grad_enabled(False)


class Actor(nn.Module):
    """Linear -> block -> Linear, the shape of most exported policies."""

    def __init__(self, block, n_in=8, hidden=16, n_out=4):
        super().__init__()
        self.l1 = nn.Linear(n_in, hidden)
        self.block = block
        self.l2 = nn.Linear(hidden, n_out)

    def forward(self, x):
        return self.l2(self.block(self.l1(x)))


class Fn(nn.Module):
    """fn(self, x) with the given buffers and, when `actor` is set, an actor network as self.actor."""

    def __init__(self, fn, actor=None, **buffers):
        super().__init__()
        self.fn = fn
        self.actor = actor
        for name, value in buffers.items():
            self.register_buffer(name, value)

    def forward(self, x):
        return self.fn(self, x)


class Normaliser(nn.Module):
    """(obs - mean) / std in front of the actor; with clip, the running form with a variance."""

    def __init__(self, clip):
        super().__init__()
        self.clip = clip
        self.register_buffer("mean", torch.randn(8))
        self.register_buffer("std", torch.rand(8) + 0.5)
        self.register_buffer("var", torch.rand(8) + 0.1)
        self.actor = Actor(nn.ELU())

    def forward(self, x):
        if self.clip:
            x = torch.clamp((x - self.mean) / torch.sqrt(self.var + 1e-8), -5.0, 5.0)
        else:
            x = (x - self.mean) / self.std
        return self.actor(x)


class Frames(nn.Module):
    """A 1-D convolution over 5 stacked frames of 15 observations."""

    def __init__(self, **conv):
        super().__init__()
        self.conv = nn.Conv1d(15, 8, **conv)
        n = self.conv(torch.zeros(1, 15, 5)).numel()
        self.head = nn.Linear(n, 4)

    def forward(self, x):
        h = x.view(-1, 5, 15).transpose(1, 2)
        return self.head(torch.flatten(torch.relu(self.conv(h)), 1))


class Image(nn.Module):
    """A 2-D convolution over a 2 x 6 x 5 height map."""

    def __init__(self, **conv):
        super().__init__()
        self.conv = nn.Conv2d(2, 4, **conv)
        n = self.conv(torch.zeros(1, 2, 6, 5)).numel()
        self.head = nn.Linear(n, 3)

    def forward(self, x):
        return self.head(torch.flatten(torch.tanh(self.conv(x.view(-1, 2, 6, 5))), 1))


class SplitHeads(nn.Module):
    """torch.split into uneven parts (mean and gate heads), plus a slice."""

    def __init__(self):
        super().__init__()
        self.l1 = nn.Linear(8, 16)

    def forward(self, x):
        h = self.l1(x)
        a, b, c = torch.split(h, [3, 8, 5], dim=1)
        return torch.cat([torch.tanh(a), torch.sigmoid(b[:, 2:6]) * c[:, 1:], c[:, -1:]], 1)


class Squeezes(nn.Module):
    """unsqueeze/squeeze round trips on named, negative and batch axes."""

    def __init__(self):
        super().__init__()
        self.l1 = nn.Linear(8, 6)

    def forward(self, x):
        h = self.l1(x).unsqueeze(1)  # (1, 1, 6)
        h = torch.tanh(h).squeeze(1).unsqueeze(-1)  # (1, 6, 1)
        return h.squeeze(-1).unsqueeze(0).squeeze(0) * 2.0


class LayerNormActor(nn.Module):
    def __init__(self, affine=True):
        super().__init__()
        self.l1 = nn.Linear(8, 16)
        self.norm = nn.LayerNorm(16, elementwise_affine=affine)
        self.l2 = nn.Linear(16, 4)
        if affine:
            self.norm.weight.copy_(torch.rand(16) + 0.5)
            self.norm.bias.copy_(torch.randn(16) * 0.1)

    def forward(self, x):
        return self.l2(torch.tanh(self.norm(self.l1(x))))


class BatchNormFrames(nn.Module):
    """BatchNorm1d over the 15 channels of 5 stacked frames, in front of a 1-D convolution."""

    def __init__(self):
        super().__init__()
        self.norm = nn.BatchNorm1d(15)
        Randomise(self.norm)
        self.conv = nn.Conv1d(15, 8, 3)
        self.head = nn.Linear(24, 4)

    def forward(self, x):
        h = self.norm(x.view(-1, 5, 15).transpose(1, 2))
        return self.head(torch.flatten(torch.relu(self.conv(h)), 1))


def Randomise(norm):
    """Running statistics and affine parameters of a trained BatchNorm1d."""
    n = norm.num_features
    norm.running_mean.copy_(torch.randn(n))
    norm.running_var.copy_(torch.rand(n) + 0.5)
    norm.weight.copy_(torch.rand(n) + 0.5)
    norm.bias.copy_(torch.randn(n) * 0.1)
    return norm


class Channels(nn.Module):
    """Linear -> (4, width) channels -> block -> flatten -> Linear."""

    def __init__(self, block, width):
        super().__init__()
        self.l1 = nn.Linear(8, 4 * width)
        self.width = width
        self.block = block
        self.l2 = nn.Linear(4 * width, 4)

    def forward(self, x):
        return self.l2(torch.flatten(self.block(self.l1(x).view(-1, 4, self.width)), 1))


class GaussianHead(nn.Module):
    """A mean and a log standard deviation head: mean + exp(log_std)."""

    def __init__(self):
        super().__init__()
        self.l1 = nn.Linear(8, 16)
        self.mean = nn.Linear(16, 4)
        self.log_std = nn.Linear(16, 4)

    def forward(self, x):
        h = torch.tanh(self.l1(x))
        return self.mean(h) + torch.exp(self.log_std(h))


class History(nn.Module):
    """An encoder of 5 frames of 45 observations that keeps one frame or their mean."""

    def __init__(self, pick):
        super().__init__()
        self.pick = pick
        self.head = nn.Linear(45, 4)

    def forward(self, x):
        h = x.view(-1, 5, 45)
        return self.head(torch.tanh(h.mean(1) if self.pick is None else h[:, self.pick, :]))


def second_blocks():
    """Blocks added later, built from their own seed so that the earlier files stay as they are."""
    return [
        ("batchnorm", Actor(Randomise(nn.BatchNorm1d(16))), 13, False, 8),
        ("batchnorm_dynamic", Actor(Randomise(nn.BatchNorm1d(16))), 15, True, 8),
        ("batchnorm_before_conv", BatchNormFrames(), 13, False, 75),
        ("prelu", Actor(nn.PReLU(init=0.3)), 13, False, 8),
        ("prelu_128", Actor(nn.PReLU(128), hidden=128), 11, True, 8),
        ("prelu_channels", Channels(nn.PReLU(4), 32), 13, False, 8),
        ("softmax_head", Fn(lambda m, x: torch.softmax(m.actor(x), -1), Actor(nn.ELU())), 13, True, 8),
        ("softmax_head_opset11", Fn(lambda m, x: torch.softmax(m.actor(x), 1), Actor(nn.ELU())), 11, False, 8),
        ("softmax_channels", Channels(nn.Softmax(dim=1), 12), 13, False, 8),
        ("softmax_channels_opset11", Channels(nn.Softmax(dim=1), 12), 11, False, 8),
        ("exp_gaussian_head", GaussianHead(), 13, False, 8),
        ("history_mean", History(None), 13, False, 225),
        ("history_mean_opset11", History(None), 11, True, 225),
        ("history_last_opset11", History(-1), 11, False, 225),
        ("history_last_opset13", History(-1), 13, False, 225),
        ("history_last_dynamic", History(-1), 13, True, 225),
        ("history_second_to_last", History(-2), 13, False, 225),
        ("frame_means", Fn(lambda m, x: m.actor(torch.tanh(x.view(-1, 5, 45).mean(-1))), nn.Linear(5, 4)),
         13, True, 225),
    ]


def blocks():
    lo = torch.tensor([-1.0, -0.5, -0.2, -2.0])
    hi = torch.tensor([1.0, 0.5, 0.2, 2.0])
    # name, module, operator set, dynamic batch, observations per batch entry
    return [
        ("normaliser", Normaliser(clip=False), 13, False, 8),
        ("gelu", Actor(nn.GELU()), 13, False, 8),
        ("silu", Actor(nn.SiLU()), 13, True, 8),
        ("leaky_relu", Actor(nn.LeakyReLU(0.2)), 13, False, 8),
        ("selu", Actor(nn.SELU()), 13, False, 8),
        ("softsign", Actor(nn.Softsign()), 13, False, 8),
        ("mish", Actor(Fn(lambda m, h: h * torch.tanh(nn.functional.softplus(h)))), 13, False, 8),
        ("hardswish", Actor(nn.Hardswish()), 14, False, 8),
        ("hardsigmoid", Actor(nn.Hardsigmoid()), 13, False, 8),
        ("bounded_head", Fn(lambda m, x: torch.tanh(m.actor(x)) * m.scale, Actor(nn.ELU()),
                            scale=torch.tensor([0.5, 1.0, 2.0, 3.0])), 13, False, 8),
        ("conv1d_frames", Frames(kernel_size=3), 13, True, 75),
        ("conv1d_frames_strided", Frames(kernel_size=2, stride=2, padding=1, dilation=2), 11, False, 75),
        ("conv2d_height_map", Image(kernel_size=(3, 2), stride=(2, 1), padding=(1, 0), groups=2), 13, True, 60),
        ("running_normaliser_clip", Normaliser(clip=True), 13, True, 8),
        ("layernorm_opset13", LayerNormActor(), 13, False, 8),
        ("layernorm_opset13_plain", LayerNormActor(affine=False), 11, True, 8),
        ("layernorm_opset17", LayerNormActor(), 17, True, 8),
        ("clamp_by_tensors", Fn(lambda m, x: torch.max(torch.min(m.actor(x), m.hi), m.lo), Actor(nn.ELU()),
                                lo=lo, hi=hi), 13, False, 8),
        ("squeeze_opset11", Squeezes(), 11, False, 8),
        ("squeeze_opset13", Squeezes(), 13, False, 8),
        ("split_opset11", SplitHeads(), 11, False, 8),
        ("split_opset13", SplitHeads(), 13, True, 8),
    ]


def export(module, x, opset, dynamic):
    f = io.BytesIO()
    axes = {"obs": {0: "batch"}, "actions": {0: "batch"}} if dynamic else None
    torch.onnx.export(module, x, f, opset_version=opset, input_names=["obs"], output_names=["actions"],
                      dynamic_axes=axes)
    return f.getvalue()


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "tests", "support", "models")
    os.makedirs(out_dir, exist_ok=True)
    torch.manual_seed(20261231)
    write(out_dir, blocks())
    torch.manual_seed(20270115)
    write(out_dir, second_blocks())


def write(out_dir, models):
    for name, module, opset, dynamic, n_in in models:
        module.eval()
        x = torch.randn(2 if dynamic else 1, n_in) * 2.0
        y = module(x)
        with open(os.path.join(out_dir, "torch_%s.onnx" % name), "wb") as f:
            f.write(export(module, x, opset, dynamic))
        with open(os.path.join(out_dir, "torch_%s.expected.txt" % name), "w") as f:
            f.write(" ".join("%.9g" % v for v in x.numpy().ravel()) + "\n")
            f.write(" ".join("%.9g" % v for v in y.numpy().ravel()) + "\n")


if __name__ == "__main__":
    main()
