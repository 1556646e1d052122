print('level, edited after the export')
