int dummy_config;
