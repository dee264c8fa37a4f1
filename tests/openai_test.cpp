int dummy_openai;
