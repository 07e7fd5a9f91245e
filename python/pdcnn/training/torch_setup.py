"""torch for the package, set up in one place: every module that uses torch
imports it from here (``from .torch_setup import torch, nn``).

oneDNN (the convolutions) and ATen's vectorised kernels pick code per
instruction set; the caps below hold both at AVX2, so that training gives
the same parameters on any x86-64 processor with AVX2 and FMA, AVX-512 or
not (pdcnn.train explains why that matters). They must be in the
environment before torch is loaded, so they are set here, whichever of the
package's modules is imported first. A cap the user has set is kept.
"""
import os

CPU_ISA_CAPS = {"ONEDNN_MAX_CPU_ISA": "AVX2", "DNNL_MAX_CPU_ISA": "AVX2", "ATEN_CPU_CAPABILITY": "avx2"}
for _name, _value in CPU_ISA_CAPS.items():
    os.environ.setdefault(_name, _value)

import torch  # noqa: E402
from torch import nn  # noqa: E402

__all__ = ["CPU_ISA_CAPS", "nn", "torch"]
