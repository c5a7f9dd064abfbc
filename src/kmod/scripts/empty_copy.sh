#!/bin/sh
# The copy script of distributions whose kernel trees the header package
# search finds where they are: there is nothing to assemble.
