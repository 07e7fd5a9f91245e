"""The in-process C++ core and what it reads and writes: pdcnn.Classifier
(classifier), Dask over it (dask), parameter and recording files (files,
recordings), the batch program's tables and pictures (results), the
console program as a subprocess (program), the network's geometry
(geometry) and the out-of-distribution score (ood_score). numpy only."""
