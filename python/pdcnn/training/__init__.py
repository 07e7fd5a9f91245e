"""Training with PyTorch and its command-line tools: the torch module
(model), pdcnn-train (train), pdcnn-evaluate (evaluate), pdcnn-plot (plot),
pdcnn-signals (signals: synthetic recordings, numpy only), pdcnn-ood (ood:
fits the out-of-distribution score), and torch set up in one place
(torch_setup). Importing this package imports no torch; its modules do."""
