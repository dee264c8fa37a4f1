#!/usr/bin/python3
"""Checks every request body the test suite sent against OpenAI's published
request schema: a body that fails it is one OpenAI would refuse.

usage: request_schema_check.py SCHEMA LOG_DIR
"""
import json
import os
import sys

import jsonschema


def main():
    schema_path, log_dir = sys.argv[1], sys.argv[2]
    with open(schema_path, encoding="utf-8") as f:
        components = json.load(f)["components"]
    schema = {
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "$ref": "#/components/schemas/CreateChatCompletionRequest",
        "components": components,
    }
    validator = jsonschema.Draft202012Validator(schema)
    names = sorted(os.listdir(log_dir)) if os.path.isdir(log_dir) else []
    refused = 0
    for name in names:
        path = os.path.join(log_dir, name)
        try:
            with open(path, encoding="utf-8", errors="strict") as f:
                body = json.load(f)
        except ValueError as e:  # not JSON, or not UTF-8
            print(f"{name}: not a JSON text in UTF-8: {e}")
            refused += 1
            continue
        error = jsonschema.exceptions.best_match(validator.iter_errors(body))
        if error is not None:
            where = "/".join(str(p) for p in error.absolute_path)
            print(f"{name}: at {where or 'top'}: {error.message[:300]}")
            refused += 1
    print(f"{len(names)} request bodies checked against the OpenAI request schema, {refused} refused")
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main())
