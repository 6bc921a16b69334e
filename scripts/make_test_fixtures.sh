#!/usr/bin/env bash
# Generates the test data the suites read from LARKMOOR_TEST_DATA_DIR. One line per fixture.
# Usage: make_test_fixtures.sh OUTPUT_DIR
set -euo pipefail

OUT=${1:?usage: make_test_fixtures.sh OUTPUT_DIR}
SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PYTHON=/usr/bin/python3  # the interpreter with python3-onnx, python3-numpy and python3-pil
mkdir -p "$OUT"

"$PYTHON" "$SCRIPTS/make_tiny_onnx.py" "$OUT/tiny_affine.onnx"
"$PYTHON" "$SCRIPTS/make_image_fixtures.py" "$OUT/images"
"$PYTHON" "$SCRIPTS/make_test_models.py" "$OUT/fastembed_cache"
"$PYTHON" "$SCRIPTS/make_crafted_models.py" "$OUT/crafted_models"
bash "$SCRIPTS/make_media_corpus.sh" "$OUT/corpus"
